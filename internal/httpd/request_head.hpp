// What a request head says beyond its fields, and the rules the server
// applies to it before a handler sees the request: its own answers (400,
// 431, 501, 505, OPTIONS *) and whether the request asks to keep the
// connection open. Pure functions of the head, so that they can be tried
// without a socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpd/handler.hpp"

namespace vantorel::httpd {

// The server's own answers; none of these requests reaches the handler.
inline constexpr std::string_view badRequestBody = "400 Bad Request";
inline constexpr std::string_view headTooLargeBody = "431 Request Header Fields Too Large";
inline constexpr std::string_view unsupportedEncodingBody = "Unsupported transfer encoding";
inline constexpr std::string_view versionNotSupportedBody = "505 HTTP Version Not Supported";

// What the parser noted about a head's framing while it read the fields.
struct HeadFacts {
  std::size_t hosts = 0;
  std::size_t lengths = 0;
  bool listedLength = false;      // a Content-Length holding a list
  bool controlCharacter = false;  // in a field's name or value
  std::size_t encodingFields = 0;
  std::string encodings;  // the Transfer-Encoding values, joined by ","
  // The first Connection and Expect values, as the header's lookup would
  // find them: whether the connection carries another request, and whether
  // the client waits before it sends the body.
  std::size_t connectionFields = 0;
  std::string connection;
  std::size_t expectFields = 0;
  std::string expect;
};

// An answer the server gives by itself, closing the connection after it.
struct OwnAnswer {
  int status = 0;
  std::string_view body;
};

// How far reading a head has come.
struct HeadProgress {
  enum class End { NeedMore, Done, TooLarge, Malformed, VersionNotSupported, Gone };
  End end = End::NeedMore;
  std::size_t bytes = 0;        // taken by the parser: the whole head once done
  bool started = false;         // past the empty lines a request may follow
  bool lineChecked = false;     // the request line's version has been read
  std::size_t lineScanned = 0;  // bytes searched for the request line's end
  char laterMinor = 0;          // the digit of a 1.x version above 1.1
};

// The server's own answer to a head that ended as head.end; for a head read
// whole, the answer its rules give (400 for what cannot be served, 501 for
// an unknown transfer coding), or nullopt when the request goes on to the
// handler. On the way it fills in the request's path, raw path and query,
// and the host of an absolute target.
std::optional<OwnAnswer> ownAnswer(const HeadProgress& head, const HeadFacts& facts, Request& request);

// Whether the request asks about the server as a whole, which the server
// answers itself. Inline: every request is told apart by it.
inline bool isOptionsAsterisk(const Request& request) {
  return request.target == "*" && request.method == "OPTIONS";
}

// Appends the server's answer to OPTIONS *: 200 without a body, and the
// Connection field that keepAlive calls for on the request's version.
void appendOptionsAnswer(std::string& out, const Request& request, bool keepAlive);

// Whether the request read with facts lets its connection carry another
// after the response: "close" ends it on every version, HTTP/1.0 keeps it
// only when asked to.
bool asksKeepAlive(const Request& request, const HeadFacts& facts);

// Whether the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const Request& request, const HeadFacts& facts);

// The version a request line ends with, read before the parser sees it:
// the parser knows only 1.0 and 1.1, while a later 1.x is served as 1.1
// and a later major version gets an answer of its own.
enum class LineVersion { Incomplete, AsIs, Later1x, Unsupported };
// from: where to search for the line's end, since a line that comes in
// pieces is looked at again with each. minorAt: where a later 1.x's minor
// digit stands.
LineVersion checkLineVersion(std::string_view buffered, std::size_t from, std::size_t& minorAt);

// How many bytes of empty lines buffered starts with: a client may send one
// after a body. more: whether what follows them may still be one (a lone
// CR, or nothing).
std::size_t emptyLinesBefore(std::string_view buffered, bool& more);

// Whether a comma-separated field value holds token, in any letter case.
bool hasToken(std::string_view value, std::string_view token);

// A head read from bytes alone, as the server reads it from a connection:
// how it ended and the answer the server would give. For tests and the
// request fuzzer; bytes may hold more than the head.
struct ReadHead {
  HeadProgress::End end = HeadProgress::End::NeedMore;
  std::optional<OwnAnswer> answer;
  HeadFacts facts;
};
ReadHead readHead(std::string bytes, Request& request);

}  // namespace vantorel::httpd
