// The request body's I/O for handlers, which runs in the handler holding
// its thread, and the drop of what a handler left of the body after the
// answer.
#include <algorithm>
#include <cerrno>
#include <limits>

#include <poll.h>

#include <boost/asio.hpp>

#include "internal/httpd/connection.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = Connection::Clock;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view clientGoneText = "request body: the client closed the connection";
constexpr std::string_view readTimeoutText = "request body: read time-out";
// Body bytes are read in pieces of this size, so that a connection holds
// little more than its head, whatever the body's length.
constexpr std::size_t bodyReadChunk = 16384;

// Waits until fd is ready for events or deadline passes; false then, or on
// a failure.
bool awaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    pollfd ready{fd, events, 0};
    int got = ::poll(&ready, 1, timeout);
    if (got > 0) return true;
    if (got == 0 || errno != EINTR) return false;
  }
}


}  // namespace

std::expected<void, errors::Error> Connection::receiveWithin(Clock::time_point deadline) {
  for (;;) {
    Read read = readSome(bodyReadChunk);
    if (read == Read::Bytes) return {};
    if (read == Read::Closed) return std::unexpected(errors::Error(std::string(clientGoneText)));
    if (!awaitReady(socket_.native_handle(), POLLIN, deadline)) {
      return std::unexpected(errors::Error(std::string(readTimeoutText)));
    }
  }
}

bool Connection::sendWithin(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    error_code error;
    std::size_t sent = socket_.write_some(asio::buffer(bytes), error);
    bytes.remove_prefix(sent);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      if (!awaitReady(socket_.native_handle(), POLLOUT, deadline)) return false;
    } else if (error) {
      return false;
    }
  }
  return true;
}

// Reads and drops what the handler left of the request body, up to
// unreadBodyLimit bytes and within the read deadline. True when the body
// ended, so that the connection can carry the next request.
asio::awaitable<bool> Connection::dropRestOfBody() {
  state_ = State::Draining;
  expireAt(readDeadline_);
  Workspace& work = workspace();
  RequestParser& parser = *work.parser;
  parser.dropBody();
  std::size_t dropped = 0;
  for (;;) {
    boost::beast::flat_buffer& buffer = work.buffer;
    if (buffer.size() > 0) {
      error_code error;
      std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      dropped += used;
      if (error && error != boost::beast::http::error::need_more) co_return false;
      if (dropped > unreadBodyLimit) co_return false;
      if (parser.is_done()) co_return true;
      if (buffer.size() >= bodyBufferLimit) co_return false;
    }
    Read read = readSome(bodyReadChunk);
    if (read == Read::Closed) co_return false;
    if (read == Read::Nothing) {
      armForWait();
      auto ready = co_await socket_.async_wait(tcp::socket::wait_read, useTuple);
      if (std::get<0>(ready)) co_return false;
    }
  }
}

}  // namespace vantorel::httpd
