/*
 * Decides what type a plain scalar's text has and converts text to integers, floats and bytes.
 * plainTag tries null and boolean words first, then integer, float and timestamp syntax, and falls
 * back to a string. It uses the same parseInteger and parseFloat that yield the values, so a text
 * tagged as a number can also be read as one. The functions share no state, and text that doesn't
 * match gives nullopt or false.
 */
#include "internal/yaml/scalar.hpp"

#include <array>
#include <cstdlib>
#include <limits>

namespace vantorel::yaml {

namespace {

constexpr std::string_view longTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base in use, so the test digit >= base in parseInteger refuses the character.
  return 99;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

bool isNull(std::string_view text) { return isOneOf(text, {"", "~", "null", "Null", "NULL"}); }

bool isBool(std::string_view text) {
  return isOneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"});
}

std::optional<double> specialFloat(std::string_view text) {
  if (isOneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (isOneOf(text, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (isOneOf(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// [-+]? (\.[0-9]+ | [0-9]+(\.[0-9]*)?) ([eE][-+]?[0-9]+)?, with a "." or an exponent.
bool hasFloatSyntax(std::string_view text) {
  std::size_t i = 0;
  // Steps over a run of digits and returns how many there were. ".5" and "5." pass because one
  // side of the point has digits; "." and "1e" fail on an empty run.
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool point = false;
  bool exponent = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    point = true;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      point = true;
      digits();
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    exponent = true;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Without a point or an exponent the text is left to parseInteger, so "15" is not a float.
  return i == text.size() && (point || exponent);
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be within 1 to 12, since it indexes the table.
  return month == 2 && isLeapYear(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Reads between min and max digits at i; -1 when there are fewer than min.
int readNumber(std::string_view text, std::size_t& i, std::size_t min, std::size_t max) {
  std::size_t start = i;
  int value = 0;
  while (i < text.size() && i - start < max && isDigit(text[i])) value = value * 10 + (text[i++] - '0');
  return i - start < min ? -1 : value;
}

bool skip(std::string_view text, std::size_t& i, char c) {
  if (i < text.size() && text[i] == c) {
    ++i;
    return true;
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// YYYY-M-D, optionally followed by a time of day and a zone:
// ([Tt]|[ \t]+) H:MM:SS(.fraction)? ([ \t]*(Z|[-+]H(:MM)?))?
bool isTimestamp(std::string_view text) {
  std::size_t i = 0;
  int year = readNumber(text, i, 4, 4);
  if (year < 0 || !skip(text, i, '-')) return false;
  int month = readNumber(text, i, 1, 2);
  if (month < 1 || month > 12 || !skip(text, i, '-')) return false;
  int day = readNumber(text, i, 1, 2);
  // Depends on the month check above. 2024-02-29 passes and 2023-02-29 does not.
  if (day < 1 || day > daysInMonth(year, month)) return false;
  if (i == text.size()) return true;

  if (text[i] == 'T' || text[i] == 't') {
    ++i;
  } else if (isBlank(text[i])) {
    while (i < text.size() && isBlank(text[i])) ++i;
  } else {
    return false;
  }
  int hour = readNumber(text, i, 1, 2);
  if (hour < 0 || hour > 23 || !skip(text, i, ':')) return false;
  int minute = readNumber(text, i, 2, 2);
  if (minute < 0 || minute > 59 || !skip(text, i, ':')) return false;
  int second = readNumber(text, i, 2, 2);
  // 60 is accepted, which leaves room for a leap second.
  if (second < 0 || second > 60) return false;
  if (skip(text, i, '.')) {
    while (i < text.size() && isDigit(text[i])) ++i;
  }
  if (i == text.size()) return true;

  while (i < text.size() && isBlank(text[i])) ++i;
  if (skip(text, i, 'Z')) return i == text.size();
  // Blanks with no zone after them end up here and are refused.
  if (!skip(text, i, '+') && !skip(text, i, '-')) return false;
  int zoneHour = readNumber(text, i, 1, 2);
  if (zoneHour < 0) return false;
  if (skip(text, i, ':') && readNumber(text, i, 2, 2) < 0) return false;
  return i == text.size();
}

}  // namespace

std::string shortTag(std::string_view tag) {
  if (tag.starts_with(longTagPrefix)) return "!!" + std::string(tag.substr(longTagPrefix.size()));
  return std::string(tag);
}

std::string_view plainTag(std::string_view text) {
  if (isNull(text)) return nullTag;
  if (isBool(text)) return boolTag;
  // Numbers and timestamps begin with a digit, a sign or a point, so ordinary words skip the three
  // attempts below.
  if (!text.empty() && (isDigit(text[0]) || text[0] == '+' || text[0] == '-' || text[0] == '.')) {
    if (parseInteger(text)) return intTag;
    if (parseFloat(text)) return floatTag;
    if (isTimestamp(text)) return timestampTag;
  }
  return strTag;
}

std::optional<std::int64_t> Integer::toInt64() const {
  constexpr std::uint64_t maxMagnitude = std::numeric_limits<std::int64_t>::max();
  if (!negative) {
    if (overflow || magnitude > maxMagnitude) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative range reaches one further than the positive one, to a magnitude of 2^63. That
  // magnitude gets its own line below, because as a positive int64_t it would not fit and could
  // not be negated.
  if (overflow || magnitude > maxMagnitude + 1) return std::numeric_limits<std::int64_t>::min();
  if (magnitude == maxMagnitude + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<Integer> parseInteger(std::string_view text) {
  Integer result;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    result.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A digit must come first, after an optional sign, so "_1", "+" and "-" are not integers.
  if (text.empty() || !isDigit(text[0])) return std::nullopt;

  int base = 10;
  std::size_t start = 0;
  bool sawDigit = false;
  // "0" alone stays decimal. "017" is octal, 1 * 8 + 7 = 15, while "08080" fails at its first 8.
  if (text[0] == '0' && text.size() > 1) {
    switch (text[1]) {
      case 'x': base = 16; start = 2; break;
      case 'o': base = 8; start = 2; break;
      case 'b': base = 2; start = 2; break;
      default: base = 8; start = 1; sawDigit = true; break;  // the leading 0 is a digit
    }
  }
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '_') continue;
    int digit = digitValue(text[i]);
    if (digit >= base) return std::nullopt;
    sawDigit = true;
    // Tests for overflow before multiplying, without overflowing itself. With 1844674407370955161
    // read so far, a final 5 gives exactly the 64-bit maximum, and a final 6 sets the flag. The
    // loop goes on after that, so that a bad character further along still rejects the text.
    if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) /
                               static_cast<unsigned>(base)) {
      result.overflow = true;
    }
    result.magnitude = result.magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  // Refuses a bare prefix such as "0x" or "0b".
  if (!sawDigit) return std::nullopt;
  if (result.overflow) result.magnitude = std::numeric_limits<std::uint64_t>::max();
  return result;
}

std::optional<double> parseFloat(std::string_view text) {
  if (auto special = specialFloat(text)) return special;
  // strtod alone would accept more, such as hexadecimal floats and "inf", and would ignore
  // trailing characters.
  if (!hasFloatSyntax(text)) return std::nullopt;
  // strtod needs a terminating NUL, which a view doesn't promise.
  std::string terminated(text);
  return std::strtod(terminated.c_str(), nullptr);
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') symbols.push_back(c);
  }
  // Counted after the line breaks are gone, so that each group of four can be indexed directly.
  // Empty text passes and gives no bytes.
  if (symbols.size() % 4 != 0) return std::nullopt;

  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  bytes.reserve(symbols.size() / 4 * 3);
  for (std::size_t i = 0; i < symbols.size(); i += 4) {
    bool last = i + 4 == symbols.size();
    int padding = 0;
    // Padding counts in the last group alone; a "=" elsewhere reaches sextet and is refused.
    if (last && symbols[i + 3] == '=') padding = symbols[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      int value = k >= 4 - padding ? 0 : sextet(symbols[i + static_cast<std::size_t>(k)]);
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Four symbols make 24 bits, and each padding sign drops one byte. "MA==" gives 12 and 0, so
    // the group is 0x300000 and its single byte is 0x30, the character "0".
    bytes.push_back(static_cast<char>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<char>(group >> 8 & 0xff));
    if (padding < 1) bytes.push_back(static_cast<char>(group & 0xff));
  }
  return bytes;
}

}  // namespace vantorel::yaml
