/*
 * Turns a database name with a query part into checked Parameters. parsePath cuts the name at its
 * "?", and parseQuery splits the rest into pairs and decodes them, keeping order and duplicates.
 * Each known name is then looked up in that list and validated in a fixed sequence, and the first
 * failure ends the work with an error, so that sequence decides which of several mistakes is
 * reported. No database is opened here, but a _timezone value does read a file from the zone
 * directory.
 */
#include "internal/sqlite/parameters.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace vantorel::sqlite {

namespace {

constexpr std::string_view badEscapeText = "invalid database path query: bad percent escape ";
constexpr std::string_view semicolonText = "invalid database path query: semicolon in ";
// Follows the quoted piece in the message, so the reader learns how to write the value instead.
constexpr std::string_view semicolonHint = " (parameters are joined by \"&\"; a \";\" in a value is written %3B)";
constexpr std::string_view conflictingVfsText = "conflicting vfs query parameters: ";
constexpr std::string_view unknownTimeFormatText = "unknown _time_format ";
constexpr std::string_view unknownTimeIntegerFormatText = "unknown _time_integer_format ";
constexpr std::string_view unknownTimezoneText = "unknown _timezone ";
constexpr std::string_view unknownTxlockText = "unknown _txlock ";
constexpr std::string_view unknownIntToTimeText = "unknown _inttotime ";
constexpr std::string_view unknownTextToTimeText = "unknown _texttotime ";
constexpr std::string_view boolChoicesText = ", must be 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False";
// The zone name must stay a name inside the zone directory: a parameter
// must not make the hub open files elsewhere.
constexpr std::string_view invalidZoneNameText = "invalid time zone name";
constexpr std::string_view notAZoneFileText = ": not a time zone file";
// Every compiled zone file starts with these bytes.
constexpr std::string_view zoneFileMagic = "TZif";

constexpr std::string_view filePrefix = "file:";
constexpr std::string_view busyTimeoutPrefix = "busy_timeout";

// Returns 0 to 15, or -1 for anything that is no hex digit; unescape relies on the negative value
// to spot a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so decoded bytes are not decoded again: "a%3Bb+c" becomes "a;b c", and
// "%2541" becomes "%41", not "A".
std::expected<std::string, errors::Error> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // A digit beyond the end counts as -1, so a cut-off escape such as "%4" is refused without
      // reading past the text.
      int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        // substr stops at the end of the text, so a cut-off escape is quoted as far as it goes.
        return std::unexpected(errors::Error(std::string(badEscapeText) + errors::quote(text.substr(i, 3))));
      }
      // For %3B this is 3 * 16 + 11 = 59, the code of ";". Two digits reach at most 255, so the
      // result fits one byte.
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    }
  }
  return out;
}

// Every value given for name, in order.
std::vector<std::string> valuesOf(const QueryValues& values, std::string_view name) {
  std::vector<std::string> found;
  for (const auto& [key, value] : values) {
    if (key == name) found.push_back(value);
  }
  return found;
}

// The first value given for name; an empty one counts as absent.
std::optional<std::string> firstOf(const QueryValues& values, std::string_view name) {
  for (const auto& [key, value] : values) {
    // The search ends at the first match even when it is empty: in "_txlock=&_txlock=immediate"
    // the second value is not considered.
    if (key == name) return value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  return std::nullopt;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Accepts exactly these spellings; others, such as "tRUE", give nullopt, which the caller turns
// into an error.
std::optional<bool> parseBool(std::string_view text) {
  if (isOneOf(text, {"1", "t", "T", "TRUE", "true", "True"})) return true;
  if (isOneOf(text, {"0", "f", "F", "FALSE", "false", "False"})) return false;
  return std::nullopt;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lowerTrimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  std::size_t start = text.find_first_not_of(blanks);
  // A text of blanks only has no start, and substr would throw on npos.
  if (start == std::string_view::npos) return {};
  // For " AB " start is 1 and the last non-blank is at 2, so the length is 2 + 1 - 1 = 2.
  return lower(text.substr(start, text.find_last_not_of(blanks) + 1 - start));
}

// busy_timeout first, so that the pragmas after it already wait for locks;
// the rest in a fixed order, whatever the order in the name.
std::vector<std::string> pragmaOrder(std::vector<std::string> pragmas) {
  std::stable_sort(pragmas.begin(), pragmas.end(), [](const std::string& a, const std::string& b) {
    std::string keyA = lowerTrimmed(a);
    std::string keyB = lowerTrimmed(b);
    bool busyA = keyA.starts_with(busyTimeoutPrefix);
    bool busyB = keyB.starts_with(busyTimeoutPrefix);
    // Two busy_timeout entries must compare as equal, hence false both ways; the sort needs a
    // strict ordering.
    if (busyA || busyB) return busyA && !busyB;
    return keyA < keyB;
  });
  return pragmas;
}

std::expected<void, errors::Error> checkZone(const std::string& name) {
  // These two names are accepted without a look at the zone directory.
  if (name == "UTC" || name == "Local") return {};
  // The NUL check matters because c_str() hands open() a text that ends at the first NUL, so the
  // file opened would not be the one named.
  if (name.find("..") != std::string::npos || name.starts_with('/') ||
      name.find('\0') != std::string::npos) {
    return std::unexpected(errors::Error(std::string(invalidZoneNameText)));
  }
  std::string file = std::string(zoneDirectory) + "/" + name;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errors::pathError("open", file, errno));
  std::array<char, 4> head{};
  ssize_t n = ::read(fd, head.data(), head.size());
  // Saved at once, since close() may overwrite errno.
  int readErrno = errno;
  ::close(fd);
  // A directory such as "Europe" can be opened for reading but fails here, at the read.
  if (n < 0) return std::unexpected(errors::pathError("read", file, readErrno));
  // Only the bytes actually read are compared, so a file shorter than four bytes is refused as
  // well.
  if (std::string_view(head.data(), static_cast<std::size_t>(n)) != zoneFileMagic) {
    return std::unexpected(errors::Error(file + std::string(notAZoneFileText)));
  }
  return {};
}

errors::Error unknownValue(std::string_view text, const std::string& value, std::string_view after = {}) {
  return errors::Error(std::string(text) + errors::quote(value) + std::string(after));
}

}  // namespace

std::expected<QueryValues, errors::Error> parseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view piece = query.substr(0, end);
    // Moves on before the piece is examined, so that the continue below cannot loop on the same
    // piece.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (piece.empty()) continue;
    // Tested on the raw piece, before decoding, which is why a ";" written as %3B passes.
    if (piece.find(';') != std::string_view::npos) {
      return std::unexpected(errors::Error(std::string(semicolonText) + errors::quote(piece) + std::string(semicolonHint)));
    }
    // Split at the first "=" and before decoding: "_pragma=foreign_keys=1" gives the value
    // "foreign_keys=1", and an escaped %3D does not split anything.
    std::size_t equals = piece.find('=');
    auto key = unescape(piece.substr(0, equals));
    if (!key) return std::unexpected(key.error());
    auto value = unescape(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
    if (!value) return std::unexpected(value.error());
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

std::expected<Parameters, errors::Error> parsePath(std::string_view path) {
  Parameters parameters;
  // The search starts at the second character, so "?a?b=1" has the file name "?a" and the query
  // "b=1", while a "?" at the front alone starts no query.
  std::size_t mark = path.size() > 1 ? path.find('?', 1) : std::string_view::npos;
  // A "file:" name keeps its query, since SQLite reads URI parameters from it. Without a "?" mark
  // is npos and substr takes the whole name.
  parameters.filename = path.starts_with(filePrefix) ? std::string(path) : std::string(path.substr(0, mark));
  if (mark == std::string_view::npos) return parameters;

  auto values = parseQuery(path.substr(mark + 1));
  if (!values) return std::unexpected(values.error());

  std::vector<std::string> vfses = valuesOf(*values, "vfs");
  if (!vfses.empty()) {
    // Repeating the same vfs is allowed; different ones are refused, with all of them listed in
    // order, as in "[a b]".
    if (std::any_of(vfses.begin(), vfses.end(), [&](const std::string& v) { return v != vfses.front(); })) {
      std::string list = "[";
      for (std::size_t i = 0; i < vfses.size(); ++i) list.append(i == 0 ? "" : " ").append(vfses[i]);
      return std::unexpected(errors::Error(std::string(conflictingVfsText) + list + "]"));
    }
    // Does not go through firstOf, so an empty "vfs=" is stored as an empty string and not as
    // absent.
    parameters.vfs = vfses.front();
  }
  parameters.pragmas = pragmaOrder(valuesOf(*values, "_pragma"));

  if (auto v = firstOf(*values, "_time_format")) {
    if (!isOneOf(*v, {"sqlite", "datetime"})) return std::unexpected(unknownValue(unknownTimeFormatText, *v));
    parameters.timeFormat = v;
  }
  if (auto v = firstOf(*values, "_time_integer_format")) {
    if (!isOneOf(*v, {"unix", "unix_milli", "unix_micro", "unix_nano"})) {
      return std::unexpected(unknownValue(unknownTimeIntegerFormatText, *v));
    }
    parameters.timeIntegerFormat = v;
  }
  if (auto v = firstOf(*values, "_timezone")) {
    // The zone is checked while the name is parsed, so a wrong one is reported here together with
    // the reason the check gave.
    if (auto zone = checkZone(*v); !zone) {
      return std::unexpected(errors::Error::wrap(std::string(unknownTimezoneText) + errors::quote(*v), zone.error()));
    }
    parameters.timezone = v;
  }
  if (auto v = firstOf(*values, "_txlock")) {
    std::string lock = lower(*v);
    if (lock == "deferred") {
      parameters.transactionLock = TransactionLock::deferred;
    } else if (lock == "immediate") {
      parameters.transactionLock = TransactionLock::immediate;
    } else if (lock == "exclusive") {
      parameters.transactionLock = TransactionLock::exclusive;
    } else {
      // Quotes the value as it was written, not the lowered copy.
      return std::unexpected(unknownValue(unknownTxlockText, *v));
    }
  }
  if (auto v = firstOf(*values, "_inttotime")) {
    // An unrecognised word leaves the field empty, and the next line takes that as the sign to
    // refuse it.
    parameters.intToTime = parseBool(*v);
    if (!parameters.intToTime) return std::unexpected(unknownValue(unknownIntToTimeText, *v, boolChoicesText));
  }
  if (auto v = firstOf(*values, "_texttotime")) {
    parameters.textToTime = parseBool(*v);
    if (!parameters.textToTime) return std::unexpected(unknownValue(unknownTextToTimeText, *v, boolChoicesText));
  }
  return parameters;
}

}  // namespace vantorel::sqlite
