// The body of the request being served: read when its handler asks for it,
// and what is left of it dropped after the response. Private to the server.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "internal/errors/error.hpp"
#include "internal/httpd/handler.hpp"

namespace vantorel::httpd {

class Connection;
class RequestParser;

class RequestBody final : public BodyReader {
 public:
  // A new request, whose head parser has read.
  void begin(Connection& connection, RequestParser& parser, bool expectsContinue);
  std::expected<std::size_t, errors::Error> read(std::span<char> into) override;

  // Whether the body has been read to its end, or the request has none.
  bool ended() const;
  bool failed() const { return failure_.has_value(); }
  // Whether the rest can be read and dropped after the response, so that
  // the connection may carry the next request: not after a failed read,
  // not when the client waits for a "100 Continue" that never came (it may
  // never send the body), not when more is announced than is dropped.
  bool restCanBeDropped() const;

 private:
  std::unexpected<errors::Error> fail(std::string text);

  Connection* connection_ = nullptr;
  RequestParser* parser_ = nullptr;
  bool continueOwed_ = false;
  std::optional<errors::Error> failure_;
};

// A chunk's size line and the trailer must fit in this many bytes.
inline constexpr std::size_t bodyBufferLimit = 65536;

}  // namespace vantorel::httpd
