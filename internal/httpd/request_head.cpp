/*
 * Turns a request head into a decision: an answer the server gives by itself, or a request that
 * goes on. Two of the functions look at raw buffered bytes ahead of the parser, for empty lines
 * and for the request line's version. The rest work on what the parser left in the facts and the
 * request. ownAnswer has to run before the keep-alive and continue questions are asked, since it
 * may replace the minor version they compare. Nothing is kept between calls.
 */
#include "internal/httpd/request_head.hpp"

#include <array>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "internal/httpd/request_parser.hpp"
#include "internal/httpd/response.hpp"
#include "internal/httpd/target.hpp"

namespace vantorel::httpd {

namespace http = boost::beast::http;

namespace {

// Ends after one field, with the head still open: appendOptionsAnswer adds the rest and the blank
// line.
constexpr std::string_view optionsAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";

// The result views the caller's characters, and is empty when text is all blanks.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The rules for a head read whole.
std::optional<OwnAnswer> refusal(const HeadFacts& facts, Request& request) {
  constexpr OwnAnswer badRequest{400, badRequestBody};
  if (facts.controlCharacter) return badRequest;
  if (request.protoMinor >= 1 && facts.hosts == 0) return badRequest;
  // Counts decide here, not values: two equal Content-Length fields are refused as well.
  if (facts.hosts > 1 || facts.lengths > 1 || facts.listedLength) return badRequest;
  // A host that is no host, such as one with a blank or a quote, would
  // also forge the request log line.
  if (facts.hosts == 1 && !isValidHost(request.host)) return badRequest;
  if (facts.encodingFields > 0) {
    // Framing that two parties could read differently is refused rather
    // than guessed: it is how requests are smuggled past a proxy.
    if (facts.lengths > 0) return badRequest;
    // The joined list must be this one coding, so "gzip,chunked" and "chunked,chunked" both get
    // 501. Standing before the version check, it gives HTTP/1.0 with "gzip" 501 and with "chunked"
    // 400.
    if (!equalsIgnoringCase(trimmed(facts.encodings), "chunked")) return OwnAnswer{501, unsupportedEncodingBody};
    if (request.protoMinor == 0) return badRequest;
  }
  // "*" has no path or query to split, but the framing rules above still apply to it.
  if (isOptionsAsterisk(request)) return std::nullopt;
  if (!parseTarget(request.target, request.rawPath, request.path, request.query, request.host)) return badRequest;
  return std::nullopt;
}

}  // namespace

std::optional<OwnAnswer> ownAnswer(const HeadProgress& head, const HeadFacts& facts, Request& request) {
  switch (head.end) {
    case HeadProgress::End::Done:
      break;
    case HeadProgress::End::TooLarge:
      return OwnAnswer{431, headTooLargeBody};
    case HeadProgress::End::Malformed:
      return OwnAnswer{400, badRequestBody};
    case HeadProgress::End::VersionNotSupported:
      return OwnAnswer{505, versionNotSupportedBody};
    // No answer here does not mean that the request can be served: the caller must look at
    // head.end too.
    case HeadProgress::End::NeedMore:
    case HeadProgress::End::Gone:
      return std::nullopt;
  }
  // With '3', protoMinor becomes 3 and the last character of proto '3'; proto must not be empty.
  if (head.laterMinor != 0) {
    request.protoMinor = head.laterMinor - '0';
    request.proto.back() = head.laterMinor;
  }
  return refusal(facts, request);
}

void appendOptionsAnswer(std::string& out, const Request& request, bool keepAlive) {
  out.append(optionsAnswer);
  appendDate(out);
  // Only a departure from the version's default is spelled out: 1.1 stays open unless told
  // otherwise, 1.0 closes.
  if (!keepAlive && request.protoMinor >= 1) out.append("Connection: close\r\n");
  if (keepAlive && request.protoMinor == 0) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

bool asksKeepAlive(const Request& request, const HeadFacts& facts) {
  // Most requests send no Connection field.
  if (facts.connection.empty()) return request.protoMinor >= 1;
  // "close" wins when both tokens are sent.
  return !hasToken(facts.connection, "close") && (request.protoMinor >= 1 || hasToken(facts.connection, "keep-alive"));
}

bool expectsContinue(const Request& request, const HeadFacts& facts) {
  return !facts.expect.empty() && request.protoMinor >= 1 && hasToken(facts.expect, "100-continue");
}

LineVersion checkLineVersion(std::string_view buffered, std::size_t from, std::size_t& minorAt) {
  // from only shortens the search; the line itself starts at buffered's first byte, so empty lines
  // must be gone by then.
  std::size_t end = buffered.find('\n', from);
  if (end == std::string_view::npos) return LineVersion::Incomplete;
  std::string_view line = buffered.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // " HTTP/d.d" at the end of the line.
  constexpr std::string_view name = "HTTP/";
  constexpr std::size_t length = name.size() + 3;
  if (line.size() < length + 1 || line[line.size() - length - 1] != ' ') return LineVersion::AsIs;
  std::string_view version = line.substr(line.size() - length);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!version.starts_with(name) || !digit(version[5]) || version[6] != '.' || !digit(version[7])) {
    return LineVersion::AsIs;
  }
  // Both are known to be digits by now, so comparing characters compares numbers.
  if (version[5] >= '2') return LineVersion::Unsupported;
  if (version[5] == '1' && version[7] > '1') {
    // An index into buffered: 13 for "GET / HTTP/1.3". It is left untouched on every other
    // outcome.
    minorAt = line.size() - 1;
    return LineVersion::Later1x;
  }
  return LineVersion::AsIs;
}

std::size_t emptyLinesBefore(std::string_view buffered, bool& more) {
  std::size_t skip = 0;
  for (;;) {
    if (skip < buffered.size() && buffered[skip] == '\n') {
      skip += 1;
    } else if (skip + 1 < buffered.size() && buffered[skip] == '\r' && buffered[skip + 1] == '\n') {
      skip += 2;
    } else {
      break;
    }
  }
  std::string_view rest = buffered.substr(skip);
  // "\r\n\r" gives 2 with more set, as a "\n" may follow; "\r\n\nGET" gives 3 without.
  more = rest.empty() || rest == "\r";
  return skip;
}

bool hasToken(std::string_view value, std::string_view token) {
  // Most values are the one token alone.
  if (equalsIgnoringCase(value, token)) return true;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // Whole items are compared, so "closed" does not match "close". Without a comma, substr takes
    // all that is left.
    if (equalsIgnoringCase(trimmed(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

ReadHead readHead(std::string bytes, Request& request) {
  ReadHead read;
  HeadFacts& facts = read.facts;
  RequestParser parser(request, facts);
  boost::beast::flat_buffer buffer;
  auto room = buffer.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  // Until they are committed, the copied bytes are not part of what the buffer offers for reading.
  buffer.commit(bytes.size());
  HeadProgress head;
  parseBufferedHead(buffer, parser, head);
  read.end = head.end;
  read.answer = ownAnswer(head, facts, request);
  return read;
}

}  // namespace vantorel::httpd
