/*
 * Builds the texts that errors carry, from errno values, paths and arbitrary bytes. pathError
 * joins its parts with the reason from systemErrorText and inserts the path as it stands; quote is
 * the separate step for values that need escaping. quote walks its input once, decoding UTF-8 by
 * hand, and copies or escapes one character at a time.
 */
#include "internal/errors/error.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace vantorel::errors {

std::string systemErrorText(int errnum) {
  char buffer[256];
  // GNU strerror_r: may return a static string instead of filling buffer.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  // tolower is undefined for negative values, hence the cast through unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view operation, std::string_view path, int errnum) {
  std::string text;
  text.append(operation).append(" ").append(path).append(": ").append(systemErrorText(errnum));
  return Error(std::move(text));
}

std::string quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  auto escapeByte = [&](unsigned char byte) {
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
  };
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short escape: 0x1b becomes \x1b.
          if (byte < 0x20 || byte == 0x7f) escapeByte(byte); else out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: kept when well formed and printable.
    std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
    std::uint32_t point = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0fu : byte & 0x1fu;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      point = point << 6 | (next & 0x3fu);
    }
    // Indexed by length, the smallest point that needs that many bytes. 0xc0 0xaf decodes to 0x2f,
    // below 0x80, and is rejected as overlong.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && point >= smallest[length] && point <= 0x10ffff && (point < 0xd800 || point > 0xdfff);
    if (!valid) {
      escapeByte(byte);
      // Only the first byte is given up; those after it are examined afresh and may start a valid
      // character.
      ++i;
      continue;
    }
    bool invisible = point < 0xa0 || point == 0xad || (point >= 0x200b && point <= 0x200f) ||
                     (point >= 0x2028 && point <= 0x202e) || (point >= 0x2060 && point <= 0x2064) ||
                     point == 0xfeff;
    if (invisible) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[point >> shift & 0xf];
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace vantorel::errors
