// Test double for handlers: a ResponseWriter that keeps what a client would
// receive. The header fields are captured when the head goes out, so later
// changes are lost exactly as they would be on a connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/handler.hpp"
#include "internal/httpd/header.hpp"
#include "internal/httpd/response.hpp"

namespace vantorel::testing {

class RecordingWriter final : public httpd::ResponseWriter {
 public:
  httpd::Header& header() override { return header_; }

  void writeHeader(int status) override {
    writeHeaderCalls_.push_back(status);
    if (headSent()) return;
    if (status >= 100 && status < 200 && status != 101) return;  // informational: the head is still to come
    sendHead(status);
  }

  std::size_t write(std::string_view bytes) override {
    if (!headSent()) sendImplied();
    // The server's own rule: after 101, 204 or 304 no body goes out.
    if (!httpd::bodyAllowed(status_)) return 0;
    body_.append(bytes);
    return bytes.size();
  }

  void flush() override {
    if (!headSent()) sendImplied();
  }

  // There is no connection behind this writer to hand over.
  std::optional<httpd::TakenConnection> takeOver() override { return std::nullopt; }

  // What the server does once the handler returns: a response that was never
  // started goes out as 200 with no body.
  void finish() {
    if (!headSent()) sendImplied();
  }

  bool headSent() const { return status_ != 0; }
  int status() const { return status_; }
  // Whether the status came from write()/flush()/finish() rather than from
  // an explicit writeHeader().
  bool statusImplied() const { return statusImplied_; }
  const std::vector<int>& writeHeaderCalls() const { return writeHeaderCalls_; }
  // The header fields as they were when the head went out.
  const httpd::Header& sentHeader() const { return sentHeader_; }
  const std::string& body() const { return body_; }

  // Every value of the sent fields called name, in order.
  std::vector<std::string> sentValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const httpd::Header::Field& field : sentHeader_.fields()) {
      if (httpd::equalsIgnoringCase(field.name, name)) values.push_back(field.value);
    }
    return values;
  }

 private:
  void sendHead(int status) {
    status_ = status;
    sentHeader_ = header_;
  }
  void sendImplied() {
    statusImplied_ = true;
    sendHead(200);
  }

  httpd::Header header_;
  httpd::Header sentHeader_;
  int status_ = 0;
  bool statusImplied_ = false;
  std::vector<int> writeHeaderCalls_;
  std::string body_;
};

}  // namespace vantorel::testing
