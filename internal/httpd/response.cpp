#include "internal/httpd/response.hpp"

#include <array>
#include <charconv>
#include <ctime>
#include <iterator>
#include <stdexcept>

namespace vantorel::httpd {

namespace {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// The characters of a field name (a token): a table, since every field of
// every response is checked a byte at a time.
constexpr std::array<bool, 256> tokenCharacters = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!tokenCharacters[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Fields the server frames by itself; a handler's own are not sent. Told
// apart by length first: most names have none of these lengths.
bool isFramingField(std::string_view name) {
  switch (name.size()) {
    case 4: return equalsIgnoringCase(name, "Date");
    case 10: return equalsIgnoringCase(name, "Connection");
    case 14: return equalsIgnoringCase(name, "Content-Length");
    case 17: return equalsIgnoringCase(name, "Transfer-Encoding");
    default: return false;
  }
}

void appendNumber(std::string& out, std::size_t value) {
  char digits[20];
  char* end = std::to_chars(digits, std::end(digits), value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void appendHex(std::string& out, std::size_t value) {
  char digits[16];
  char* end = std::to_chars(digits, std::end(digits), value, 16).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A handler's field, with line breaks in its value turned into blanks so
// that no value can start a field or a response of its own.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t at = start; at < out.size(); ++at) {
    if (out[at] == '\r' || out[at] == '\n') out[at] = ' ';
  }
  out.append("\r\n");
}

}  // namespace

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  std::string_view reason = reasonPhrase(status);
  if (reason.empty()) {
    out.append("status code ");
    appendNumber(out, static_cast<std::size_t>(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

void appendDate(std::string& out) {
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
  out.append(cached, cachedLength);
}

std::string plainAnswer(int status, std::string_view body) {
  std::string out;
  appendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\n");
  appendDate(out);
  out.append("Content-Length: ");
  appendNumber(out, body.size());
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

ServerResponse::ServerResponse(ConnectionLink& link, const Request& request, bool keepAlive, std::string& out,
                               Header& header, std::string& body)
    : link_(link),
      out_(out),
      header_(header),
      headRequest_(request.method == "HEAD"),
      http10_(request.protoMajor == 1 && request.protoMinor == 0),
      keepAlive_(keepAlive),
      body_(body) {}

void ServerResponse::writeHeader(int status) {
  if (status < 100 || status > 999) throw std::invalid_argument("invalid status code " + std::to_string(status));
  if (status_ != 0 || takenOver_) return;
  if (status < 200 && status != 101) {
    // Informational answers go out before the final one; clients of
    // HTTP/1.0 do not know them.
    if (http10_) return;
    appendStatusLine(out_, status);
    for (const Header::Field& field : header_.fields()) {
      if (isFieldName(field.name) && !isFramingField(field.name)) appendField(out_, field.name, field.value);
    }
    out_.append("\r\n");
    link_.sendNow(out_);
    return;
  }
  status_ = status;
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

void ServerResponse::appendBody(std::string_view bytes) {
  if (!headSent_) {
    body_.append(bytes);
    return;
  }
  if (bytes.empty()) return;
  if (chunked_) {
    appendHex(out_, bytes.size());
    out_.append("\r\n");
    out_.append(bytes);
    out_.append("\r\n");
  } else {
    out_.append(bytes);
  }
}

void ServerResponse::flush() {
  if (takenOver_) return;
  if (status_ == 0) writeHeader(200);
  if (!headSent_) {
    appendHead(false);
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
    appendHead(true);
    out_.append(body_);
    body_.clear();
    return;
  }
  if (chunked_) out_.append("0\r\n\r\n");
}

void ServerResponse::appendHead(bool complete) {
  headSent_ = true;
  if (!link_.mayKeepAlive() || equalsIgnoringCase(header_.get("Connection"), "close")) keepAlive_ = false;
  bool withBody = bodyAllowed(status_);
  std::string_view declaredLength = header_.get("Content-Length");

  appendStatusLine(out_, status_);
  for (const Header::Field& field : header_.fields()) {
    if (isFieldName(field.name) && !isFramingField(field.name)) appendField(out_, field.name, field.value);
  }
  appendDate(out_);
  if (complete) {
    if (withBody && (!headRequest_ || bodyBytes_ > 0)) {
      out_.append("Content-Length: ");
      appendNumber(out_, bodyBytes_);
      out_.append("\r\n");
    } else if (headRequest_ && !declaredLength.empty()) {
      appendField(out_, "Content-Length", declaredLength);
    }
  } else if (withBody && !headRequest_) {
    if (http10_) {
      // Without chunked framing the end of the body is the end of the
      // connection.
      keepAlive_ = false;
    } else {
      chunked_ = true;
      out_.append("Transfer-Encoding: chunked\r\n");
    }
  }
  if (!keepAlive_) {
    if (!http10_) out_.append("Connection: close\r\n");
  } else if (http10_) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("\r\n");
}

}  // namespace vantorel::httpd
