// The response recorder: wraps the server's response writer for the inner
// stages and handlers, so that the request log can tell which status and
// how many body bytes went out, and so that only the first final status
// reaches the server.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/httpd/handler.hpp"

namespace vantorel::middleware {

class ResponseRecorder final : public httpd::ResponseWriter {
 public:
  explicit ResponseRecorder(httpd::ResponseWriter& inner) : inner_(inner) {}

  httpd::Header& header() override { return inner_.header(); }
  // Informational statuses (1xx but 101) go through every time and are not
  // recorded; the first other status is recorded and passed on, later ones
  // are dropped.
  void writeHeader(int status) override;
  // Records and passes on 200 first when no final status was recorded.
  std::size_t write(std::string_view bytes) override;
  void flush() override { inner_.flush(); }
  std::optional<httpd::TakenConnection> takeOver() override { return inner_.takeOver(); }

  // The recorded final status; 0 while there is none.
  int status() const { return status_; }
  // The body bytes the server's writer reported as taken.
  std::size_t bytes() const { return bytes_; }

 private:
  httpd::ResponseWriter& inner_;
  int status_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace vantorel::middleware
