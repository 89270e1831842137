#include "internal/middleware/log_line.hpp"

#include <algorithm>
#include <chrono>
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

// value in decimal, written at the end of digits.
std::string_view decimal(char (&digits)[24], std::uint64_t value) {
  char* first = std::end(digits);
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return {first, static_cast<std::size_t>(std::end(digits) - first)};
}

// A status with at least three digits, zero-padded; a recorder holds 0 or a
// status from 100 to 999, never a negative one.
std::string_view statusText(char (&digits)[24], int status) {
  std::string_view text = decimal(digits, static_cast<std::uint64_t>(std::max(status, 0)));
  char* first = std::end(digits) - text.size();
  while (std::end(digits) - first < 3) *--first = '0';
  return {first, static_cast<std::size_t>(std::end(digits) - first)};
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
