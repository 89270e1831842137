// The server's response writer: buffers what a handler writes and frames it
// as HTTP/1.1 (Date, Content-Length, or chunked once the handler flushes),
// with no body for HEAD requests and for statuses that allow none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpd/handler.hpp"

namespace vantorel::httpd {

// What a response needs of the connection that carries it.
class ConnectionLink {
 public:
  virtual ~ConnectionLink() = default;
  // Sends as much of bytes as the connection takes without waiting and
  // erases that much; the rest is sent after the handler returns.
  virtual void sendNow(std::string& bytes) = 0;
  // Gives up the connection's socket to the caller.
  virtual std::optional<TakenConnection> takeOver() = 0;
  // Whether the connection may carry another request after the response
  // whose head is being written: not while the server shuts down, nor when
  // what is left of the request's body will not be read.
  virtual bool mayKeepAlive() const = 0;
};

class ServerResponse final : public ResponseWriter {
 public:
  // out collects the bytes to send; keepAlive says whether the request
  // allows its connection to stay open after this response. header and
  // body are empty storage that the connection reuses from one response to
  // the next.
  ServerResponse(ConnectionLink& link, const Request& request, bool keepAlive, std::string& out, Header& header,
                 std::string& body);

  Header& header() override { return header_; }
  void writeHeader(int status) override;
  std::size_t write(std::string_view bytes) override;
  void flush() override;
  std::optional<TakenConnection> takeOver() override;

  // Completes the response once the handler has returned.
  void finish();

  bool takenOver() const { return takenOver_; }
  // Whether the connection may carry another request after this response.
  bool keepAlive() const { return keepAlive_; }

 private:
  // The head, and after it body when the response is complete.
  void appendHead(bool complete, std::string_view body);
  // Inline, and apart from what follows a head already sent: the path of
  // almost every write then saves no registers.
  void appendBody(std::string_view bytes) {
    if (headSent_) {
      appendAfterHead(bytes);
    } else {
      body_.append(bytes);
    }
  }
  void appendAfterHead(std::string_view bytes);
  // Apart from writeHeader, whose path for a final status then saves no
  // registers.
  void sendInformational(int status);

  ConnectionLink& link_;
  std::string& out_;
  Header& header_;
  int status_ = 0;
  bool headRequest_;
  bool http10_;
  bool keepAlive_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool takenOver_ = false;
  std::string& body_;
  std::size_t bodyBytes_ = 0;
};

// Whether a response with this status may carry a body.
bool bodyAllowed(int status);

// "HTTP/1.1 <status> <reason>\r\n"; status is 100 to 999.
void appendStatusLine(std::string& out, int status);
// "Date: <IMF-fixdate>\r\n" for the current second; the view is good on
// this thread until the next call.
std::string_view currentDateLine();
void appendDate(std::string& out);

// A complete answer the server gives by itself, closing the connection:
// status, a plain-text body, "Connection: close".
std::string plainAnswer(int status, std::string_view body);

}  // namespace vantorel::httpd
