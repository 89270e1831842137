#include "internal/httpd/request_body.hpp"

#include <boost/beast/http/error.hpp>

#include "internal/httpd/connection.hpp"
#include "internal/httpd/request_parser.hpp"

namespace vantorel::httpd {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view clientGoneText = "request body: the client closed the connection";
constexpr std::string_view malformedBodyText = "request body: ";

}  // namespace

void RequestBody::begin(Connection& connection, RequestParser& parser, bool expectsContinue) {
  connection_ = &connection;
  parser_ = &parser;
  continueOwed_ = expectsContinue && !parser.is_done();
  failure_.reset();
  // From here on each put() goes on through chunk after chunk, until the
  // reader's span is full or the buffer is used up.
  parser.eager(true);
}

bool RequestBody::ended() const { return parser_ == nullptr || parser_->is_done(); }

std::unexpected<errors::Error> RequestBody::fail(std::string text) {
  failure_.emplace(std::move(text));
  return std::unexpected(*failure_);
}

std::expected<std::size_t, errors::Error> RequestBody::read(std::span<char> into) {
  if (failure_) return std::unexpected(*failure_);
  if (ended() || into.empty()) return 0;
  Connection& connection = *connection_;
  if (continueOwed_) {
    continueOwed_ = false;
    if (!connection.sendWithin(continueAnswer, connection.readDeadline())) return fail(std::string(clientGoneText));
  }
  boost::beast::flat_buffer& buffer = connection.buffer();
  parser_->bodyInto(into);
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code error;
      std::size_t used = parser_->put(buffer.data(), error);
      buffer.consume(used);
      if (error && error != http::error::need_more && error != http::error::need_buffer) {
        // What came before the fault is the reader's; the next read fails.
        std::unexpected<errors::Error> failed = fail(std::string(malformedBodyText) + error.message());
        if (parser_->filled() > 0) return parser_->filled();
        return failed;
      }
      if (parser_->filled() > 0 || parser_->is_done()) return parser_->filled();
      // What the parser cannot use yet is a chunk's size line or the
      // trailer, which must not grow without bound.
      if (buffer.size() >= bodyBufferLimit) return fail(std::string(malformedBodyText) + "chunk line too long");
    }
    auto received = connection.receiveWithin(connection.readDeadline());
    if (!received) return fail(received.error().text());
  }
}

// g++ 12 takes the empty boost::optional that the parser returns for a
// chunked body for one it may read uninitialised, at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
bool RequestBody::restCanBeDropped() const {
  if (ended()) return true;
  if (failure_ || continueOwed_) return false;
  boost::optional<std::uint64_t> announced = parser_->content_length_remaining();
  return !announced || *announced <= unreadBodyLimit;
}
#pragma GCC diagnostic pop

}  // namespace vantorel::httpd
