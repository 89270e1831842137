/*
 * Runs one pattern for connecting, sending and receiving: try the call without blocking, and when
 * the kernel is not ready, wait in poll() and try again. The public calls that take a limit turn
 * it into a fixed deadline once, so partial transfers and signals do not lengthen the wait. A
 * Connection owns its descriptor, and fd_ is -1 whenever there is none.
 */
#include "tests/support/loopback.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorel::testing {

namespace {

// The cast drops the fraction, so 1 is added to keep poll() from waking early: 1.5 ms left gives
// 2. The result is never negative, which poll() would take as no limit at all.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(left) + 1;
}

// false when deadline passed first.
bool awaitReady(int fd, short events, Clock::time_point deadline) {
  // A signal can interrupt poll(), so each round works out afresh what is left of the deadline.
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the following call report it
  }
}

std::string failure(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

sockaddr_in loopbackAddress(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Connection::Connection(unsigned short port, Options options, Milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  int domain = options.family == Family::v4 ? AF_INET : AF_INET6;
  // Non-blocking while connecting, so that connect() returns EINPROGRESS at once and the wait
  // falls to awaitReady, which keeps the deadline.
  int fd = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = failure("socket", errno);
    return;
  }
  if (options.receiveBuffer != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  if (options.noDelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  int result;
  if (options.family == Family::v4) {
    sockaddr_in address = loopbackAddress(port);
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (result != 0 && errno != EINPROGRESS) {
    error_ = failure("connect", errno);
  } else if (result != 0) {
    if (!awaitReady(fd, POLLOUT, deadline)) {
      error_ = "connect: timed out";
    } else {
      // A writable socket only means that the attempt is over. SO_ERROR tells how it ended: 0 for
      // a connection, or an error such as ECONNREFUSED when nothing listens on the port.
      int code = 0;
      socklen_t length = sizeof code;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length);
      if (code != 0) error_ = failure("connect", code);
    }
  }
  if (!error_.empty()) {
    ::close(fd);
    return;
  }
  // Blocking again: the calls below wait with poll() and never block.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Set only on success, so after any failure connected() stays false and the destructor has
  // nothing to close.
  fd_ = fd;
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before fd_ is overwritten, or it would leak.
    close();
    fd_ = std::exchange(other.fd_, -1);
    error_ = std::move(other.error_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::send(std::string_view bytes, Milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. MSG_DONTWAIT is needed because the descriptor itself is in blocking
    // mode.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      // The kernel may take only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!awaitReady(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

Event Connection::receive(std::string& into, Clock::time_point deadline) {
  for (;;) {
    char chunk[65536];
    // Reads before waiting, so bytes that are already here are returned even when the deadline has
    // passed.
    ssize_t received = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (received > 0) {
      into.append(chunk, static_cast<std::size_t>(received));
      return Event::Data;
    }
    if (received == 0) return Event::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!awaitReady(fd_, POLLIN, deadline)) return Event::TimedOut;
      continue;
    }
    return Event::Reset;
  }
}

Received Connection::readUntil(std::string_view text, Milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  Received result;
  // An empty text is found in any string, so it is tested first to keep reading until the stream
  // ends. The search covers everything received so far, which finds a text split over two reads;
  // bytes that came after it stay in the result.
  while (text.empty() || result.bytes.find(text) == std::string::npos) {
    result.end = receive(result.bytes, deadline);
    if (result.end != Event::Data) return result;
  }
  result.end = Event::Data;
  return result;
}

bool Connection::closedByPeer(Milliseconds limit) {
  if (!awaitReady(fd_, POLLIN, Clock::now() + limit)) return false;
  char buffer[4096];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
  // MSG_PEEK leaves the bytes in the socket. Unread bytes give n > 0 and so false, even if the
  // peer has closed after sending them; read them first.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

unsigned short Connection::localPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

}  // namespace vantorel::testing
