// Any bytes as what a client sends on one connection: the server answers
// what it can parse, refuses the rest with a status of its own, closes the
// connection when the client is done, and never crashes or hangs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/httpd/server.hpp"
#include "internal/httpd/target.hpp"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;

// Reads the body in pieces of size bytes, up to limit bytes in all; what
// reading failed with at the end.
std::string readBody(httpd::Request& request, std::size_t size, std::size_t limit) {
  std::string body;
  std::string piece(size, '\0');
  while (body.size() < limit) {
    auto got = request.readBody(piece);
    if (!got) return body + "<" + got.error().text() + ">";
    if (*got == 0) break;
    if (*got > size) __builtin_trap();
    body.append(piece, 0, *got);
  }
  return body;
}

// Handlers that use the writer and the body reader in different ways,
// chosen by the path, and check what the server tells them about the
// request. Those that leave the body unread, or part of it, leave the rest
// to the server.
void handle(httpd::ResponseWriter& response, httpd::Request& request) {
  auto target = httpd::parseTarget(request.target);
  if (request.target != "*" && (!target || target->rawPath != request.rawPath || target->path != request.path)) {
    __builtin_trap();
  }
  if (request.rawPath.starts_with("/flush")) {
    response.write("part one ");
    response.flush();
    response.write(readBody(request, 4096, 1 << 20));
  } else if (request.rawPath.starts_with("/status")) {
    response.writeHeader(request.query.empty() ? 204 : 304);
    response.write("ignored");
  } else if (request.rawPath.starts_with("/abort")) {
    throw httpd::AbortResponse{};
  } else if (request.rawPath.starts_with("/bytes")) {
    response.write(readBody(request, 1, 4096));
  } else if (request.rawPath.starts_with("/some")) {
    response.write(readBody(request, 7, 7));
  } else if (request.rawPath.starts_with("/whole")) {
    auto body = request.readWholeBody(65536);
    response.write(body ? *body : body.error().text());
  } else {
    response.header().set("X-Echo", request.header.get("X-Echo"));
    response.write("unread");
  }
}

class Harness {
 public:
  Harness()
      : server_(httpd::Settings{.address = ":0",
                                .handler = handle,
                                .readTimeout = 2s,
                                .writeTimeout = 2s,
                                .idleTimeout = 2s,
                                .threads = 2}),
        serving_([this] { (void)server_.listenAndServe(); }) {
    while (server_.port() == 0) std::this_thread::sleep_for(1ms);
  }
  unsigned short port() const { return server_.port(); }

 private:
  httpd::Server server_;
  std::thread serving_;
};

bool waitFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd ready{fd, events, 0};
  return poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Started once and never stopped: the process ends with the fuzzing run.
  static Harness* harness = new Harness;

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(harness->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string received;
  char buffer[65536];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool sentAll = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) __builtin_trap();  // the server hung
    if (!sentAll && input.empty()) {
      shutdown(fd, SHUT_WR);
      sentAll = true;
    }
    if (!sentAll && waitFor(fd, POLLOUT, 0ms)) {
      ssize_t n = send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) sentAll = true;
    }
    if (!waitFor(fd, POLLIN, sentAll ? 100ms : 1ms)) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!received.empty() && !received.starts_with("HTTP/1.1 ")) __builtin_trap();
  return 0;
}
