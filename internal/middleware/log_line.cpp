#include "internal/middleware/log_line.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A colour's code in a line written in colour, and nothing in one without.
struct NoColour {};

template <bool colour>
auto paint(std::string_view code) {
  if constexpr (colour) {
    return code;
  } else {
    return NoColour{};
  }
}

constexpr std::size_t length(std::string_view text) { return text.size(); }
template <std::size_t n>
constexpr std::size_t length(const char (&)[n]) { return n - 1; }
constexpr std::size_t length(NoColour) { return 0; }

char* copy(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }
template <std::size_t n>
char* copy(char* out, const char (&text)[n]) {
  std::memcpy(out, text, n - 1);  // of a length the compiler knows
  return out + n - 1;
}
char* copy(char* out, NoColour) { return out; }

// A number written in decimal straight into the line, rather than into a
// buffer of its own and copied from there.
struct Decimal {
  std::uint64_t value;
};
constexpr std::size_t length(Decimal) { return 20; }  // at most: 2^64 - 1 has 20 digits
char* copy(char* out, Decimal number) { return std::to_chars(out, out + length(number), number.value).ptr; }

// A status with at least three digits, zero-padded, written into the line; a
// recorder holds 0 or a status from 100 to 999, never a negative one.
struct Status {
  int value;
};
constexpr std::size_t length(Status) { return 10; }  // at most: an int has up to 10 digits
char* copy(char* out, Status status) {
  // Unsigned, the divisions need no sign corrections.
  auto value = static_cast<unsigned>(std::max(status.value, 0));
  if (value > 999) return std::to_chars(out, out + length(status), value).ptr;
  out[0] = static_cast<char>('0' + value / 100);
  out[1] = static_cast<char>('0' + value / 10 % 10);
  out[2] = static_cast<char>('0' + value % 10);
  return out + 3;
}

// Appends every part to line with one growth of it: a line has some twenty
// parts, and appending them one by one costs more than the copying. A
// part's length may be more than it writes (a number's is its most digits);
// the line ends where the last part did.
template <typename... Parts>
void appendAll(std::string& line, const Parts&... parts) {
  std::size_t at = line.size();
  std::size_t most = at + (length(parts) + ...);
  // The size given to the operation is not most when the line grows: GCC
  // 12's library hands over the grown capacity.
  line.resize_and_overwrite(most, [&](char* data, std::size_t) {
    char* out = data + at;
    ((out = copy(out, parts)), ...);
    return static_cast<std::size_t>(out - data);
  });
}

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

}  // namespace

bool colourMode() { return colourModeAtStart; }

bool isCharacterDevice(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISCHR(status.st_mode);
}

namespace {

template <bool colour>
void appendRequestPartIn(std::string& line, const httpd::Request& request) {
  auto c = paint<colour>;
  // The identifier's parts, when there is one, go in the same growth of the
  // line as the rest.
  auto appendAfter = [&](const auto&... idParts) {
    appendAll(line, idParts..., c(cyan), "\"", c(reset), c(brightMagenta), request.method, " ", c(reset), c(cyan),
              scheme, "://", request.host, request.target, " ", request.proto, "\" ", c(reset), "from ",
              request.remoteAddress, " - ");
  };
  if (std::string_view id = requestIdOf(request); !id.empty()) {
    appendAfter(c(yellow), "[", id, "] ", c(reset));
  } else {
    appendAfter();
  }
}

template <bool colour>
void appendAnswerPartIn(std::string& line, int status, std::size_t bytes, duration::Duration elapsed) {
  auto c = paint<colour>;
  char elapsedText[duration::formattedCapacity];
  appendAll(line, c(statusColour(status)), Status{status}, c(reset), c(brightBlue), " ", Decimal{bytes}, "B", c(reset),
            " in ", c(elapsedColour(elapsed)), duration::formatInto(elapsedText, elapsed), c(reset));
}

}  // namespace

void appendRequestPart(std::string& line, const httpd::Request& request, bool colour) {
  if (colour) {
    appendRequestPartIn<true>(line, request);
  } else {
    appendRequestPartIn<false>(line, request);
  }
}

void appendAnswerPart(std::string& line, int status, std::size_t bytes, duration::Duration elapsed, bool colour) {
  if (colour) {
    appendAnswerPartIn<true>(line, status, bytes, elapsed);
  } else {
    appendAnswerPartIn<false>(line, status, bytes, elapsed);
  }
}

}  // namespace vantorel::middleware
