#include "internal/httpd/response.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <stdexcept>

#include "internal/httpd/keep_alive.hpp"

namespace vantorel::httpd {

namespace {

// A status and its reason phrase, as a status line shows them; empty for a
// status without one.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "100 Continue";
    case 101: return "101 Switching Protocols";
    case 102: return "102 Processing";
    case 103: return "103 Early Hints";
    case 200: return "200 OK";
    case 201: return "201 Created";
    case 202: return "202 Accepted";
    case 203: return "203 Non-Authoritative Information";
    case 204: return "204 No Content";
    case 205: return "205 Reset Content";
    case 206: return "206 Partial Content";
    case 207: return "207 Multi-Status";
    case 208: return "208 Already Reported";
    case 226: return "226 IM Used";
    case 300: return "300 Multiple Choices";
    case 301: return "301 Moved Permanently";
    case 302: return "302 Found";
    case 303: return "303 See Other";
    case 304: return "304 Not Modified";
    case 305: return "305 Use Proxy";
    case 307: return "307 Temporary Redirect";
    case 308: return "308 Permanent Redirect";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 402: return "402 Payment Required";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 406: return "406 Not Acceptable";
    case 407: return "407 Proxy Authentication Required";
    case 408: return "408 Request Timeout";
    case 409: return "409 Conflict";
    case 410: return "410 Gone";
    case 411: return "411 Length Required";
    case 412: return "412 Precondition Failed";
    case 413: return "413 Request Entity Too Large";
    case 414: return "414 Request URI Too Long";
    case 415: return "415 Unsupported Media Type";
    case 416: return "416 Requested Range Not Satisfiable";
    case 417: return "417 Expectation Failed";
    case 418: return "418 I'm a teapot";
    case 421: return "421 Misdirected Request";
    case 422: return "422 Unprocessable Entity";
    case 423: return "423 Locked";
    case 424: return "424 Failed Dependency";
    case 425: return "425 Too Early";
    case 426: return "426 Upgrade Required";
    case 428: return "428 Precondition Required";
    case 429: return "429 Too Many Requests";
    case 431: return "431 Request Header Fields Too Large";
    case 451: return "451 Unavailable For Legal Reasons";
    case 500: return "500 Internal Server Error";
    case 501: return "501 Not Implemented";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    case 504: return "504 Gateway Timeout";
    case 505: return "505 HTTP Version Not Supported";
    case 506: return "506 Variant Also Negotiates";
    case 507: return "507 Insufficient Storage";
    case 508: return "508 Loop Detected";
    case 510: return "510 Not Extended";
    case 511: return "511 Network Authentication Required";
    default: return {};
  }
}

// Fields the server frames by itself; a handler's own are not sent, though
// its Connection and Content-Length are read. Told apart by length first:
// most names have none of these lengths.
enum class Framing { None, Date, Connection, ContentLength, TransferEncoding };

Framing framingField(std::string_view name) {
  switch (name.size()) {
    case 4: return equalsIgnoringCase(name, "Date") ? Framing::Date : Framing::None;
    case 10: return equalsIgnoringCase(name, "Connection") ? Framing::Connection : Framing::None;
    case 14: return equalsIgnoringCase(name, "Content-Length") ? Framing::ContentLength : Framing::None;
    case 17: return equalsIgnoringCase(name, "Transfer-Encoding") ? Framing::TransferEncoding : Framing::None;
    default: return Framing::None;
  }
}

// The first Connection and Content-Length values of a handler's fields.
struct HandlerFraming {
  const std::string* connection = nullptr;
  const Header::Field* declaredLength = nullptr;
};

constexpr std::string_view statusLinePrefix = "HTTP/1.1 ";
constexpr std::string_view unknownReason = " status code ";
constexpr std::size_t statusDigits = 3;
constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view fieldSeparator = ": ";
constexpr std::string_view contentLengthPrefix = "Content-Length: ";
constexpr std::string_view chunkedLine = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view closeLine = "Connection: close\r\n";
constexpr std::string_view keepAliveLine = "Connection: keep-alive\r\n";
constexpr std::size_t maxDecimalDigits = 20;  // of a std::size_t
constexpr std::size_t maxHexDigits = 16;      // of a std::size_t

std::size_t statusLineSize(std::string_view text) {
  std::size_t textSize = text.empty() ? statusDigits + unknownReason.size() + statusDigits : text.size();
  return statusLinePrefix.size() + textSize + lineEnd.size();
}

// The room a handler's field may take in a head.
std::size_t fieldRoom(const Header::Field& field) {
  return field.name.size() + fieldSeparator.size() + field.value.size() + lineEnd.size();
}

std::size_t fieldsRoom(std::span<const Header::Field> fields) {
  std::size_t room = 0;
  for (const Header::Field& field : fields) room += fieldRoom(field);
  return room;
}

// Writes a head's pieces into room sized for them beforehand: a head is
// made of some twenty short pieces, and appending each to a string costs
// more than copying it.
class HeadCursor {
 public:
  explicit HeadCursor(char* at) : at_(at) {}

  char* at() const { return at_; }

  void put(std::string_view bytes) {
    // An empty view may have no data at all, which memcpy must not see.
    if (bytes.empty()) return;
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }

  void putNumber(std::size_t value) { at_ = std::to_chars(at_, at_ + maxDecimalDigits, value).ptr; }

  void putHex(std::size_t value) { at_ = std::to_chars(at_, at_ + maxHexDigits, value, 16).ptr; }

  // text: statusText(status). status: 100 to 999, as writeHeader ensures.
  void putStatusLine(int status, std::string_view text) {
    put(statusLinePrefix);
    if (text.empty()) {
      putStatus(status);
      put(unknownReason);
      putStatus(status);
    } else {
      put(text);
    }
    put(lineEnd);
  }

  // A handler's field under name, with line breaks in its value turned
  // into blanks so that no value can start a field or a response of its
  // own. The field comes from a header that checks its fields.
  void putField(std::string_view name, const Header::Field& field) {
    put(name);
    put(fieldSeparator);
    char* start = at_;
    put(field.value);
    if (field.lineBreak) {
      for (char* c = start; c != at_; ++c) {
        if (*c == '\r' || *c == '\n') *c = ' ';
      }
    }
    put(lineEnd);
  }

  // The handler's fields that are sent: those with a valid name that the
  // server does not frame by itself. Returns the framing values that the
  // server reads from them. The fields come from a header that checks its
  // fields, as ServerResponse has its header do: checking them here, byte
  // by byte, would cost more than all the rest of writing them.
  HandlerFraming putFields(std::span<const Header::Field> fields) {
    HandlerFraming framing;
    for (const Header::Field& field : fields) {
      switch (framingField(field.name)) {
        case Framing::None:
          if (field.tokenName) putField(field.name, field);
          break;
        case Framing::Connection:
          if (framing.connection == nullptr) framing.connection = &field.value;
          break;
        case Framing::ContentLength:
          if (framing.declaredLength == nullptr) framing.declaredLength = &field;
          break;
        case Framing::Date:
        case Framing::TransferEncoding:
          break;
      }
    }
    return framing;
  }

 private:
  void putStatus(int status) {
    at_[0] = static_cast<char>('0' + status / 100);
    at_[1] = static_cast<char>('0' + status / 10 % 10);
    at_[2] = static_cast<char>('0' + status % 10);
    at_ += statusDigits;
  }

  char* at_;
};

// Appends what write puts through a cursor at the end of out; room must
// hold all that it puts.
template <typename Write>
void appendWritten(std::string& out, std::size_t room, Write write) {
  std::size_t start = out.size();
  out.resize_and_overwrite(start + room, [&](char* data, std::size_t) {
    HeadCursor cursor(data + start);
    write(cursor);
    return static_cast<std::size_t>(cursor.at() - data);
  });
}

}  // namespace

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

void appendStatusLine(std::string& out, int status) {
  std::string_view text = statusText(status);
  appendWritten(out, statusLineSize(text), [&](HeadCursor& head) { head.putStatusLine(status, text); });
}

std::string_view currentDateLine() {
  // Formatting the date costs more than the rest of a small response, and
  // it changes once a second.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[64];
  thread_local std::size_t cachedLength = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&now, &utc);
    int length = std::snprintf(cached, sizeof cached, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                               days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900,
                               utc.tm_hour, utc.tm_min, utc.tm_sec);
    cachedLength = length > 0 ? static_cast<std::size_t>(length) : 0;
    cachedSecond = now;
  }
  return {cached, cachedLength};
}

void appendDate(std::string& out) { out.append(currentDateLine()); }

std::string plainAnswer(int status, std::string_view body) {
  constexpr std::string_view contentType = "Content-Type: text/plain; charset=utf-8\r\n";
  constexpr std::string_view closeAndEnd = "Connection: close\r\n\r\n";
  std::string_view text = statusText(status);
  std::string_view date = currentDateLine();
  std::size_t room = statusLineSize(text) + contentType.size() + date.size() + contentLengthPrefix.size() +
                     maxDecimalDigits + lineEnd.size() + closeAndEnd.size() + body.size();
  std::string out;
  appendWritten(out, room, [&](HeadCursor& answer) {
    answer.putStatusLine(status, text);
    answer.put(contentType);
    answer.put(date);
    answer.put(contentLengthPrefix);
    answer.putNumber(body.size());
    answer.put(lineEnd);
    answer.put(closeAndEnd);
    answer.put(body);
  });
  return out;
}

ServerResponse::ServerResponse(ConnectionLink& link, const Request& request, bool keepAlive, std::string& out,
                               Header& header, std::string& body)
    : link_(link),
      out_(out),
      header_(header),
      // As a view, told apart by length first: a string's == "HEAD" calls
      // memcmp before it looks at the length.
      headRequest_(std::string_view(request.method) == "HEAD"),
      http10_(request.protoMajor == 1 && request.protoMinor == 0),
      keepAlive_(keepAlive),
      body_(body) {
  header_.checkFieldsToSend();
}

void ServerResponse::writeHeader(int status) {
  if (status < 100 || status > 999) throw std::invalid_argument("invalid status code " + std::to_string(status));
  if (status_ != 0 || takenOver_) return;
  if (status < 200 && status != 101) {
    sendInformational(status);
    return;
  }
  status_ = status;
}

void ServerResponse::sendInformational(int status) {
  // Informational answers go out before the final one; clients of
  // HTTP/1.0 do not know them.
  if (http10_) return;
  std::string_view text = statusText(status);
  std::size_t room = statusLineSize(text) + fieldsRoom(header_.fields()) + lineEnd.size();
  appendWritten(out_, room, [&](HeadCursor& head) {
    head.putStatusLine(status, text);
    head.putFields(header_.fields());
    head.put(lineEnd);
  });
  link_.sendNow(out_);
}

std::size_t ServerResponse::write(std::string_view bytes) {
  if (takenOver_) return 0;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed(status_)) return 0;
  bodyBytes_ += bytes.size();
  // A HEAD response is framed as the GET response would be, without its body.
  if (!headRequest_) appendBody(bytes);
  return bytes.size();
}

void ServerResponse::appendAfterHead(std::string_view bytes) {
  if (bytes.empty()) return;
  if (chunked_) {
    appendWritten(out_, maxHexDigits + lineEnd.size() + bytes.size() + lineEnd.size(), [&](HeadCursor& chunk) {
      chunk.putHex(bytes.size());
      chunk.put(lineEnd);
      chunk.put(bytes);
      chunk.put(lineEnd);
    });
  } else {
    out_.append(bytes);
  }
}

void ServerResponse::flush() {
  if (takenOver_) return;
  if (status_ == 0) writeHeader(200);
  if (!headSent_) {
    appendHead(false, {});
    std::string pending = std::move(body_);
    body_.clear();
    appendBody(pending);
  }
  link_.sendNow(out_);
}

std::optional<TakenConnection> ServerResponse::takeOver() {
  if (headSent_ || takenOver_) return std::nullopt;
  std::optional<TakenConnection> taken = link_.takeOver();
  if (taken) takenOver_ = true;
  return taken;
}

void ServerResponse::finish() {
  if (takenOver_) return;
  if (status_ == 0) status_ = 200;
  if (!headSent_) {
    appendHead(true, body_);
    body_.clear();
    return;
  }
  if (chunked_) out_.append("0\r\n\r\n");
}

void ServerResponse::appendHead(bool complete, std::string_view body) {
  headSent_ = true;
  KeepAliveFacts keepAlive{.requested = keepAlive_, .connectionAllows = link_.mayKeepAlive()};
  bool withBody = bodyAllowed(status_);
  std::string_view text = statusText(status_);
  std::string_view date = currentDateLine();
  std::span<const Header::Field> fields = header_.fields();
  // A declared length sent on its own line fits in the room of the
  // handler's field that declared it.
  std::size_t room = statusLineSize(text) + fieldsRoom(fields) + date.size() + contentLengthPrefix.size() +
                     maxDecimalDigits + lineEnd.size() + chunkedLine.size() + keepAliveLine.size() + lineEnd.size() +
                     body.size();

  appendWritten(out_, room, [&](HeadCursor& head) {
    head.putStatusLine(status_, text);
    HandlerFraming framing = head.putFields(fields);
    keepAlive.responseCloses = framing.connection != nullptr && equalsIgnoringCase(*framing.connection, "close");
    head.put(date);
    if (complete) {
      if (withBody && (!headRequest_ || bodyBytes_ > 0)) {
        head.put(contentLengthPrefix);
        head.putNumber(bodyBytes_);
        head.put(lineEnd);
      } else if (headRequest_ && framing.declaredLength != nullptr && !framing.declaredLength->value.empty()) {
        head.putField("Content-Length", *framing.declaredLength);
      }
    } else if (withBody && !headRequest_) {
      if (http10_) {
        // Without chunked framing the end of the body is the end of the
        // connection.
        keepAlive.bodyEndsWithClose = true;
      } else {
        chunked_ = true;
        head.put(chunkedLine);
      }
    }
    keepAlive_ = keepsAlive(keepAlive);
    if (!keepAlive_) {
      if (!http10_) head.put(closeLine);
    } else if (http10_) {
      head.put(keepAliveLine);
    }
    head.put(lineEnd);
    head.put(body);
  });
}

}  // namespace vantorel::httpd
