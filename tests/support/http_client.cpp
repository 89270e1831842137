/*
 * Reads HTTP responses from a raw connection through one buffer that outlives the single call.
 * fill makes one receive into it, readLine and readExactly take bytes off its front, and read
 * builds a response from them: head first, then a body framed by chunks, by Content-Length or by
 * the close. What lies past a response stays buffered for the next read, which is how pipelined
 * answers are kept apart. read computes one deadline and passes it down, so a server that trickles
 * bytes cannot stretch the wait.
 */
#include "tests/support/http_client.hpp"

#include <charconv>
#include <utility>

namespace vantorel::testing {

namespace {

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Coding names ignore case, so the value is lowered first: "gzip, Chunked" matches too.
bool hasChunked(std::string_view value) {
  std::string lowered;
  for (char c : value) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lowered.find("chunked") != std::string::npos;
}

}  // namespace

std::size_t Response::count(std::string_view name) const {
  std::size_t found = 0;
  for (const httpd::Header::Field& field : header.fields()) {
    if (httpd::equalsIgnoringCase(field.name, name)) ++found;
  }
  return found;
}

std::expected<Client, std::string> Client::connect(unsigned short port, Family family, Milliseconds wait) {
  Connection connection(port, Options{.family = family, .noDelay = true}, wait);
  if (!connection.connected()) return std::unexpected(connection.error());
  return Client(std::move(connection));
}

bool Client::send(std::string_view bytes, Milliseconds wait) { return connection_.send(bytes, wait); }

// closed_ is remembered, so once the end has been seen later calls report it without touching the
// connection. The reading methods look in the buffer before they call this, so bytes that came
// before the close can still be read.
Client::Fill Client::fill(Clock::time_point deadline) {
  if (closed_) return Fill::Closed;
  switch (connection_.receive(buffer_, deadline)) {
    case Event::Data:
      return Fill::Data;
    case Event::TimedOut:
      return Fill::TimedOut;
    case Event::Closed:
    case Event::Reset:
      // A reset ends the connection as surely as an orderly close does.
      break;
  }
  closed_ = true;
  return Fill::Closed;
}

// The CRLF is consumed but not returned: from "5\r\nhello" this gives "5" and leaves "hello". On
// failure the partial line stays in the buffer.
std::expected<std::string, std::string> Client::readLine(Clock::time_point deadline) {
  for (;;) {
    std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    Fill filled = fill(deadline);
    if (filled == Fill::Closed) return std::unexpected(std::string("connection closed inside a line"));
    if (filled == Fill::TimedOut) return std::unexpected(std::string("timed out waiting for a line"));
  }
}

// A count of zero, or one the buffer already covers, returns without a receive.
std::expected<std::string, std::string> Client::readExactly(std::size_t count, Clock::time_point deadline) {
  while (buffer_.size() < count) {
    Fill filled = fill(deadline);
    if (filled == Fill::Closed) {
      return std::unexpected("connection closed after " + std::to_string(buffer_.size()) + " of " +
                             std::to_string(count) + " body bytes");
    }
    if (filled == Fill::TimedOut) return std::unexpected(std::string("timed out reading the body"));
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

std::expected<Response, std::string> Client::read(bool toHead, Milliseconds wait) {
  Clock::time_point deadline = Clock::now() + wait;
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    Fill filled = fill(deadline);
    if (filled == Fill::Closed) {
      return std::unexpected("connection closed before a whole response head; got \"" + buffer_ + "\"");
    }
    if (filled == Fill::TimedOut) {
      return std::unexpected("timed out waiting for a response head; got \"" + buffer_ + "\"");
    }
  }
  Response response;
  response.head = buffer_.substr(0, headEnd + 4);
  buffer_.erase(0, headEnd + 4);

  std::string_view rest(response.head);
  // Drops the blank line's CRLF. What is left is lines that each end in their own CRLF, so the
  // finds below succeed and the field loop stops on an empty rest.
  rest.remove_suffix(2);
  std::size_t lineEnd = rest.find("\r\n");
  response.statusLine = std::string(rest.substr(0, lineEnd));
  rest.remove_prefix(lineEnd + 2);
  // "HTTP/1.1 " is 9 characters and the code 3, so 12 is the shortest line from which a whole code
  // can be cut.
  if (response.statusLine.size() < 12 || !response.statusLine.starts_with("HTTP/1.")) {
    return std::unexpected("malformed status line \"" + response.statusLine + "\"");
  }
  std::string_view code = std::string_view(response.statusLine).substr(9, 3);
  auto parsed = std::from_chars(code.data(), code.data() + code.size(), response.status);
  if (parsed.ec != std::errc{} || parsed.ptr != code.data() + code.size()) {
    return std::unexpected("malformed status line \"" + response.statusLine + "\"");
  }
  while (!rest.empty()) {
    lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected("malformed field line \"" + std::string(line) + "\"");
    response.header.add(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }

  bool noBody = toHead || response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (noBody) return response;

  // Chunked framing is tried before Content-Length, so it wins when a response carries both.
  if (response.header.contains("Transfer-Encoding") && hasChunked(response.header.get("Transfer-Encoding"))) {
    response.chunked = true;
    for (;;) {
      auto sizeLine = readLine(deadline);
      if (!sizeLine) return std::unexpected("chunk size: " + sizeLine.error());
      std::string_view digits = *sizeLine;
      // Cuts off a chunk extension; without one, find gives npos and the line stays whole.
      // "1a;x=1" leaves "1a", which is 26 in base 16.
      digits = digits.substr(0, digits.find(';'));
      std::size_t size = 0;
      auto sized = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || sized.ec != std::errc{} || sized.ptr != digits.data() + digits.size()) {
        return std::unexpected("malformed chunk size line \"" + *sizeLine + "\"");
      }
      if (size == 0) break;
      // Takes the data with its CRLF: a chunk of 5 waits for 7 bytes, and the first 5 go into the
      // body.
      auto data = readExactly(size + 2, deadline);
      if (!data) return std::unexpected("chunk: " + data.error());
      if (!data->ends_with("\r\n")) return std::unexpected(std::string("chunk not followed by CRLF"));
      response.body.append(*data, 0, size);
      ++response.chunks;
    }
    // Trailer fields are read and dropped up to the empty line. Without this, at least that line's
    // CRLF would stay in front of the next response.
    for (;;) {
      auto trailer = readLine(deadline);
      if (!trailer) return std::unexpected("trailer: " + trailer.error());
      if (trailer->empty()) break;
    }
    return response;
  }

  if (response.header.contains("Content-Length")) {
    std::string_view digits = response.header.get("Content-Length");
    std::size_t length = 0;
    auto sized = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // from_chars stops quietly at the first foreign character, so "12x" would pass as 12 without
    // the check on ptr.
    if (digits.empty() || sized.ec != std::errc{} || sized.ptr != digits.data() + digits.size()) {
      return std::unexpected("malformed Content-Length \"" + std::string(digits) + "\"");
    }
    auto body = readExactly(length, deadline);
    if (!body) return std::unexpected(body.error());
    response.body = std::move(*body);
    return response;
  }

  // Neither framing: the body runs to the end of the connection.
  for (;;) {
    Fill filled = fill(deadline);
    if (filled == Fill::Closed) break;
    if (filled == Fill::TimedOut) return std::unexpected(std::string("timed out reading a body framed by the close"));
  }
  response.body = std::move(buffer_);
  // A moved-from string has no specified content, so it is cleared to leave pending() empty.
  buffer_.clear();
  return response;
}

Ending Client::awaitClose(Milliseconds wait) {
  Clock::time_point deadline = Clock::now() + wait;
  Ending ending;
  for (;;) {
    Fill filled = fill(deadline);
    if (filled == Fill::Data) continue;
    ending.at = Clock::now();
    ending.closed = filled == Fill::Closed;
    break;
  }
  ending.bytes = std::move(buffer_);
  buffer_.clear();
  return ending;
}

unsigned short Client::localPort() const { return connection_.localPort(); }

}  // namespace vantorel::testing
