// A small HTTP/1.1 client over a raw socket, for tests that must send exactly
// the bytes they mean (malformed heads, pipelines, trickles) and see exactly
// what comes back. Every operation has a deadline, so a server that hangs
// fails the test instead of hanging the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpd/header.hpp"
#include "tests/support/loopback.hpp"

namespace vantorel::testing {

inline constexpr Milliseconds defaultWait{3000};

struct Response {
  std::string statusLine;  // without its CRLF
  int status = 0;
  httpd::Header header;
  std::string head;  // every byte up to and including the blank line
  std::string body;  // decoded when the response was chunked
  bool chunked = false;
  std::size_t chunks = 0;  // non-empty chunks of a chunked body

  std::size_t count(std::string_view name) const;
};

// How the server ended a connection, as far as a client can tell.
struct Ending {
  bool closed = false;  // end of stream or reset; false when the wait ran out
  std::string bytes;    // whatever arrived before that
  Clock::time_point at{};
};

class Client {
 public:
  // Connects to 127.0.0.1 or ::1.
  static std::expected<Client, std::string> connect(unsigned short port, Family family = Family::v4,
                                                    Milliseconds wait = defaultWait);

  // Sends all of bytes; false when the connection failed or time ran out.
  bool send(std::string_view bytes, Milliseconds wait = defaultWait);

  // Reads one response, a 1xx one included. A response to HEAD has no body
  // whatever its head says, so the caller must say which it expects.
  std::expected<Response, std::string> read(bool toHead = false, Milliseconds wait = defaultWait);

  // Reads until the server closes the connection or wait runs out.
  Ending awaitClose(Milliseconds wait = defaultWait);

  // Bytes received but not yet taken by read().
  const std::string& pending() const { return buffer_; }

  unsigned short localPort() const;

 private:
  explicit Client(Connection connection) : connection_(std::move(connection)) {}
  enum class Fill { Data, Closed, TimedOut };
  Fill fill(Clock::time_point deadline);
  std::expected<std::string, std::string> readLine(Clock::time_point deadline);
  std::expected<std::string, std::string> readExactly(std::size_t count, Clock::time_point deadline);

  Connection connection_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace vantorel::testing
