/*
 * Walks a text from its first byte to its last, one character at a time, and reports the first
 * character that is badly encoded or that YAML forbids. encodingProblem picks the encoding from a
 * leading byte-order mark and steps over it. For each position it then calls readUtf8 or
 * readUtf16, which give back a value and a width, tests the value with printable and advances by
 * the width. The helpers share no state, and a problem is a view of a constant string, so the
 * result stays valid after text is gone.
 */
#include "internal/yaml/encoding.hpp"

#include <cstddef>
#include <cstdint>

namespace vantorel::yaml {

namespace {

constexpr std::string_view invalidLeadingOctet = "invalid leading UTF-8 octet";
constexpr std::string_view incompleteSequence = "incomplete UTF-8 octet sequence";
constexpr std::string_view invalidTrailingOctet = "invalid trailing UTF-8 octet";
constexpr std::string_view invalidLength = "invalid length of a UTF-8 sequence";
constexpr std::string_view invalidCharacter = "invalid Unicode character";
constexpr std::string_view incompleteUtf16 = "incomplete UTF-16 character";
constexpr std::string_view unexpectedLowSurrogate = "unexpected low surrogate area";
constexpr std::string_view incompletePair = "incomplete UTF-16 surrogate pair";
constexpr std::string_view expectedLowSurrogate = "expected low surrogate area";
constexpr std::string_view controlCharacter = "control characters are not allowed";
constexpr std::string_view utf16WithoutMark =
    "control characters are not allowed: UTF-16 text must begin with a byte-order mark";

// A NUL byte beside a non-NUL one at the start: UTF-16 saved without the
// mark that would have said so.
bool looksLikeUtf16(std::string_view text) {
  return text.size() >= 2 && (text[0] == '\0') != (text[1] == '\0');
}

// The characters that YAML allows in a stream.
bool printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::uint8_t byteAt(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// One UTF-8 character at text[i]: its value and width, or a problem.
std::optional<std::string_view> readUtf8(std::string_view text, std::size_t i, char32_t& value,
                                         std::size_t& width) {
  std::uint8_t lead = byteAt(text, i);
  if (lead < 0x80) {
    width = 1;
    value = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    width = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    width = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    width = 4;
    value = lead & 0x07;
  } else {
    return invalidLeadingOctet;
  }
  // Checked before the trailing bytes are looked at, so the loop below can't read past the end. It
  // also decides which problem is named: "\xe2" "b" at the end of the text is incomplete, not an
  // invalid trailing octet.
  if (text.size() - i < width) return incompleteSequence;
  for (std::size_t k = 1; k < width; ++k) {
    std::uint8_t trailing = byteAt(text, i + k);
    if ((trailing & 0xC0) != 0x80) return invalidTrailingOctet;
    value = (value << 6) | (trailing & 0x3F);
  }
  // Indexed by width: the smallest value that needs that many bytes. The bytes c0 af decode to
  // 0x2F, below 0x80, so one byte would have done and the sequence is refused.
  constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[width]) return invalidLength;
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return invalidCharacter;
  return std::nullopt;
}

// One UTF-16 character at text[i], a surrogate pair taken whole.
std::optional<std::string_view> readUtf16(std::string_view text, std::size_t i, bool bigEndian,
                                          char32_t& value, std::size_t& width) {
  auto unit = [&](std::size_t at) -> char32_t {
    std::uint8_t first = byteAt(text, at);
    std::uint8_t second = byteAt(text, at + 1);
    return bigEndian ? (first << 8) | second : (second << 8) | first;
  };
  if (text.size() - i < 2) return incompleteUtf16;
  value = unit(i);
  width = 2;
  if ((value & 0xFC00) == 0xDC00) return unexpectedLowSurrogate;
  // A high surrogate must be followed by a low one, and each carries ten bits. D83D DE00 gives
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes wide.
  if ((value & 0xFC00) == 0xD800) {
    if (text.size() - i < 4) return incompletePair;
    char32_t low = unit(i + 2);
    if ((low & 0xFC00) != 0xDC00) return expectedLowSurrogate;
    value = 0x10000 + ((value & 0x3FF) << 10) + (low & 0x3FF);
    width = 4;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> encodingProblem(std::string_view text) {
  enum class Encoding { Utf8, Utf16LE, Utf16BE } encoding = Encoding::Utf8;
  std::size_t i = 0;
  // A UTF-16 mark can't be mistaken for UTF-8 text, where the bytes ff and fe never occur.
  if (text.starts_with("\xff\xfe")) {
    encoding = Encoding::Utf16LE;
    i = 2;
  } else if (text.starts_with("\xfe\xff")) {
    encoding = Encoding::Utf16BE;
    i = 2;
  } else if (text.starts_with("\xef\xbb\xbf")) {
    i = 3;
  }
  while (i < text.size()) {
    char32_t value = 0;
    std::size_t width = 0;
    std::optional<std::string_view> problem =
        encoding == Encoding::Utf8 ? readUtf8(text, i, value, width)
                                   : readUtf16(text, i, encoding == Encoding::Utf16BE, value, width);
    if (problem) return problem;
    if (!printable(value)) {
      // The longer message needs the bad character within the first two bytes. A later control
      // character is reported plainly, even in a text whose first two bytes include one NUL.
      return encoding == Encoding::Utf8 && i < 2 && looksLikeUtf16(text) ? utf16WithoutMark : controlCharacter;
    }
    // On success the readers set width to at least 1, so the loop always moves on.
    i += width;
  }
  return std::nullopt;
}

}  // namespace vantorel::yaml
