// The request parser on Beast's: it reads a head straight into a Request
// and its HeadFacts, without a copy in between and without a limit on one
// field beyond the limit on the whole head, and then the body into whatever
// its reader points it at. Private to the server.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

// g++ 12 takes the empty boost::optional values of the parser's content
// length for ones it may read uninitialised, where it inlines them at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop

#include "internal/httpd/handler.hpp"
#include "internal/httpd/header.hpp"
#include "internal/httpd/request_head.hpp"
#include "internal/httpd/server.hpp"

namespace vantorel::httpd {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  RequestParser(Request& request, HeadFacts& facts) : request_(request), facts_(facts) {
    facts_ = HeadFacts{};
    header_limit(static_cast<std::uint32_t>(headLimit));
    // A body's length is bounded where it is read.
    body_limit(boost::none);
  }

  // Where body bytes go from now on: into the span, until it is full, or
  // nowhere, when a body nobody reads is dropped.
  void bodyInto(std::span<char> into) {
    sink_ = into;
    filled_ = 0;
    dropping_ = false;
  }
  void dropBody() { dropping_ = true; }
  // Bytes put into the span since bodyInto().
  std::size_t filled() const { return filled_; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    // copyInto rather than assign: the parser's views never overlap these
    // strings, and assign's handling of overlap costs more than these short
    // copies themselves.
    copyInto(request_.method, method);
    copyInto(request_.target, target);
    request_.protoMajor = version / 10;
    request_.protoMinor = version % 10;
    copyInto(request_.proto, request_.protoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1");
  }

  void on_response_impl(int, string_view, int, error_code&) override {}

  // The parser names the fields it knows, whatever their letter case.
  void on_field_impl(boost::beast::http::field known, string_view name, string_view value, error_code&) override;

  void on_header_impl(error_code&) override { headerDone_ = true; }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view bytes, error_code& error) override { return take(bytes, error); }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& error) override {
    return take(bytes, error);
  }

  void on_finish_impl(error_code&) override {}

  // Takes what fits; the parser keeps the rest for the next read.
  std::size_t take(string_view bytes, error_code& error) {
    if (dropping_) return bytes.size();
    std::size_t taken = std::min(bytes.size(), sink_.size() - filled_);
    std::memcpy(sink_.data() + filled_, bytes.data(), taken);
    filled_ += taken;
    if (taken < bytes.size()) error = boost::beast::http::error::need_buffer;
    return taken;
  }

  Request& request_;
  HeadFacts& facts_;
  bool headerDone_ = false;
  std::span<char> sink_;
  std::size_t filled_ = 0;
  bool dropping_ = false;
};

// Parses what the buffer holds of a head into parser, without waiting for
// more, and notes in head how far it came.
void parseBufferedHead(boost::beast::flat_buffer& buffer, RequestParser& parser, HeadProgress& head);

}  // namespace vantorel::httpd
