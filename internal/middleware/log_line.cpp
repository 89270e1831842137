#include "internal/middleware/log_line.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/middleware/request_id.hpp"
#include "internal/log/terminal_colours.hpp"

namespace vantorel::middleware {

namespace {

using namespace log::ansi;

// The scheme of every request this service takes: it offers no TLS.
constexpr std::string_view scheme = "http";

const bool colourModeAtStart = isCharacterDevice(STDOUT_FILENO);

class Pieces {
 public:
  Pieces(std::string& line, bool colour) : line_(line), colour_(colour) {}

  // Appends the parts as one piece, in colour when colouring.
  template <typename... Parts>
  void add(std::string_view colour, const Parts&... parts) {
    if (colour_) line_.append(colour);
    (line_.append(parts), ...);
    if (colour_) line_.append(reset);
  }

  void plain(std::string_view text) { line_.append(text); }

 private:
  std::string& line_;
  bool colour_;
};

std::string_view statusColour(int status) {
  if (status < 200) return brightBlue;
  if (status < 300) return brightGreen;
  if (status < 400) return brightCyan;
  if (status < 500) return brightYellow;
  return brightRed;
}

std::string_view elapsedColour(duration::Duration elapsed) {
  using namespace std::chrono_literals;
  if (elapsed < 500ms) return green;
  if (elapsed < 5s) return yellow;
  return red;
}

// value in decimal with at least minimumDigits (at most 4) digits,
// zero-padded, written into digits.
std::string_view decimal(char (&digits)[24], std::uint64_t value, std::ptrdiff_t minimumDigits = 1) {
  char* first = digits + minimumDigits;  // room for the zeros in front
  char* end = std::to_chars(first, std::end(digits), value).ptr;
  while (end - first < minimumDigits) *--first = '0';
  return {first, static_cast<std::size_t>(end - first)};
}

// A status with at least three digits, zero-padded; a recorder holds 0 or a
// status from 100 to 999, never a negative one.
std::string_view statusText(char (&digits)[24], int status) {
  return decimal(digits, static_cast<std::uint64_t>(std::max(status, 0)), 3);
}

}  // namespace

bool colourMode() { return colourModeAtStart; }

bool isCharacterDevice(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode);
}

void appendRequestPart(std::string& line, const httpd::Request& request, bool colour) {
  Pieces pieces(line, colour);
  if (std::string_view id = requestIdOf(request); !id.empty()) pieces.add(yellow, "[", id, "] ");
  pieces.add(cyan, "\"");
  pieces.add(brightMagenta, request.method, " ");
  pieces.add(cyan, scheme, "://", request.host, request.target, " ", request.proto, "\" ");
  pieces.plain("from ");
  pieces.plain(request.remoteAddress);
  pieces.plain(" - ");
}

void appendAnswerPart(std::string& line, int status, std::size_t bytes, duration::Duration elapsed, bool colour) {
  Pieces pieces(line, colour);
  char number[24];
  pieces.add(statusColour(status), statusText(number, status));
  pieces.add(brightBlue, " ", decimal(number, bytes), "B");
  pieces.plain(" in ");
  std::string elapsedText;
  duration::appendFormatted(elapsedText, elapsed);
  pieces.add(elapsedColour(elapsed), elapsedText);
}

}  // namespace vantorel::middleware
