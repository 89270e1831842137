// The drain after a signal, with a request still running: it is let finish
// within the limit and cut at it, and the process ends with status 0 either
// way. The service runs in a child process, signalled like the real one.
#include "cmd/server/lifecycle.hpp"
#include "tests/support/loopback.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The child: a server whose only handler takes `seconds` to answer, served
// until signalled, then the same exit as the entry function's return.
[[noreturn]] void runChild(int portPipe, int errorPipe, std::chrono::milliseconds handlerTime) {
  dup2(errorPipe, STDERR_FILENO);
  httpd::Server server(httpd::Settings{
      .address = ":0",
      .handler = [handlerTime](httpd::ResponseWriter& response, httpd::Request&) {
        std::this_thread::sleep_for(handlerTime);
        response.write("done");
      },
      .threads = 2,
  });
  std::thread reporter([&] {
    while (server.port() == 0) std::this_thread::sleep_for(1ms);
    unsigned short port = server.port();
    (void)!write(portPipe, &port, sizeof port);
  });
  SystemdNotifier notifier;
  serveUntilSignalled(server, "0", notifier);
  reporter.join();
  std::exit(0);
}

struct Child {
  pid_t pid = -1;
  unsigned short port = 0;
  int errors = -1;
};

Child startChild(std::chrono::milliseconds handlerTime) {
  int ports[2];
  int errors[2];
  EXPECT_EQ(pipe2(ports, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errors, O_CLOEXEC), 0);
  std::fflush(nullptr);
  Child child;
  child.pid = fork();
  if (child.pid == 0) runChild(ports[1], errors[1], handlerTime);
  close(ports[1]);
  close(errors[1]);
  pollfd ready{ports[0], POLLIN, 0};
  if (poll(&ready, 1, 10000) == 1) (void)!read(ports[0], &child.port, sizeof child.port);
  close(ports[0]);
  child.errors = errors[0];
  return child;
}

// Waits for the child's exit; its status and how long that took.
std::pair<int, Clock::duration> waitForExit(pid_t pid, std::chrono::seconds limit) {
  auto start = Clock::now();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() - start > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {-1, Clock::now() - start};
    }
    std::this_thread::sleep_for(5ms);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Clock::now() - start};
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

TEST(Drain, RunningRequestFinishesThenProcessExitsZero) {
  Child child = startChild(2s);
  ASSERT_NE(child.port, 0);
  testnet::Connection client(child.port);
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: hub\r\n\r\n"));
  std::this_thread::sleep_for(300ms);  // the handler is running now

  kill(child.pid, SIGINT);
  std::this_thread::sleep_for(300ms);
  // No new connections once the signal is taken; a second signal changes
  // nothing.
  testnet::Connection late(child.port);
  EXPECT_FALSE(late.connected());
  late.close();
  kill(child.pid, SIGINT);

  std::string response = client.readUntilClosed(5s).bytes;
  client.close();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\ndone")) << response;

  auto [status, took] = waitForExit(child.pid, 10s);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 2s);
  std::string log = drain(child.errors);
  std::size_t first = log.find("Shutting down server...\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Shutting down server...", first + 1), std::string::npos) << log;
}

TEST(Drain, RequestPastTheLimitIsCutAndProcessExitsZero) {
  Child child = startChild(10s);
  ASSERT_NE(child.port, 0);
  testnet::Connection client(child.port);
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: hub\r\n\r\n"));
  std::this_thread::sleep_for(300ms);

  kill(child.pid, SIGTERM);
  auto [status, took] = waitForExit(child.pid, 15s);
  EXPECT_EQ(status, 0);
  // The drain gives up at its limit of 5 s, well before the handler ends.
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(client.readUntilClosed(2s).bytes, "");
  client.close();
  drain(child.errors);
}

}  // namespace
}  // namespace vantorel
