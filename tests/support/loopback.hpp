// A TCP connection to this machine's loopback address, for tests: every
// call that waits on the peer has a time limit, so that a server that hangs
// fails the test instead of hanging the run. The descriptor stays in
// blocking mode between calls, for tests that also use it directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <netinet/in.h>

namespace vantorel::testing {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

inline constexpr Milliseconds defaultLimit{10000};

enum class Family { v4, v6 };  // 127.0.0.1 or ::1

struct Options {
  Family family = Family::v4;
  // SO_RCVBUF, set before connecting so that the window the peer sees is
  // small from the start; 0 leaves the system's size.
  int receiveBuffer = 0;
  bool noDelay = false;  // TCP_NODELAY
};

// What one wait for the peer ended with.
enum class Event {
  Data,      // bytes arrived (for the reads until a text: the text did)
  Closed,    // end of stream
  Reset,     // a reset, or another receive error
  TimedOut,  // the limit passed first
};

struct Received {
  std::string bytes;  // everything that arrived
  Event end = Event::TimedOut;
  // End of stream and reset alike.
  bool ended() const { return end == Event::Closed || end == Event::Reset; }
};

// 127.0.0.1:port.
sockaddr_in loopbackAddress(unsigned short port);

class Connection {
 public:
  // Connects within limit; connected() tells whether it worked, error() why not.
  explicit Connection(unsigned short port, Options options = {}, Milliseconds limit = defaultLimit);
  Connection() = default;  // not connected
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool connected() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }
  void close();

  // Sends all of bytes; false when the connection failed or limit passed.
  bool send(std::string_view bytes, Milliseconds limit = defaultLimit);

  // Waits until deadline for what the peer sends and appends one read of
  // at most 64 KiB of it to into.
  Event receive(std::string& into, Clock::time_point deadline);

  // Reads until text has arrived, the peer closes or resets, or limit
  // passes. An empty text: until the peer closes.
  Received readUntil(std::string_view text, Milliseconds limit);
  Received readUntilClosed(Milliseconds limit) { return readUntil({}, limit); }

  // Whether the peer has closed or reset: what arrives within limit is an
  // end of stream or an error. Bytes that arrive are left unread.
  bool closedByPeer(Milliseconds limit);

  unsigned short localPort() const;

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace vantorel::testing
