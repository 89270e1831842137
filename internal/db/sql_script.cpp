// The schema script taken apart: statements cut at the semicolons outside
// quotes, their line comments dropped and their whitespace collapsed.
#include "internal/db/db.hpp"

namespace vantorel::db {

namespace {

// U+FFFD in UTF-8, written once for each byte at which no well-formed sequence starts.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

bool isQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

bool isCollapsedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char first = byte(0);
  if (first < 0x80) return 1;
  // Bytes 0x80 to 0xc1 and 0xf5 to 0xff start no valid sequence and give 0: they are continuation
  // bytes, leads of overlong forms, or leads beyond U+10FFFF.
  std::size_t length = first >= 0xc2 && first <= 0xdf ? 2 : first >= 0xe0 && first <= 0xef ? 3
                       : first >= 0xf0 && first <= 0xf4                                     ? 4
                                                                                            : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // The second byte's range excludes overlong forms, surrogates and points
  // above U+10FFFF.
  unsigned char low = first == 0xe0 ? 0xa0 : first == 0xf0 ? 0x90 : 0x80;
  unsigned char high = first == 0xed ? 0x9f : first == 0xf4 ? 0x8f : 0xbf;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

// A doubled quote inside a literal closes and at once reopens it, so the semicolon in 'a'';b' does
// not split. Empty statements between semicolons are kept, an empty remainder at the end is not:
// "a;;b;" gives "a", "" and "b".
std::vector<std::string> splitSQL(std::string_view sql) {
  std::vector<std::string> stmts;
  std::string current;
  bool inQuote = false;
  char quoteChar = 0;
  for (std::size_t i = 0; i < sql.size();) {
    std::size_t length = sequenceLength(sql, i);
    if (length == 0) {
      current.append(replacementCharacter);
      // Moves on by one byte, not by the length the lead byte announced, so a semicolon or quote
      // right after a broken lead still takes effect.
      ++i;
      continue;
    }
    char c = sql[i];
    bool single = length == 1;
    if (inQuote) {
      if (single && c == quoteChar) inQuote = false;
    } else if (single && isQuote(c)) {
      inQuote = true;
      quoteChar = c;
    } else if (single && c == ';') {
      stmts.push_back(std::move(current));
      // A moved-from string holds unspecified content, so it is emptied before the next statement.
      current.clear();
      ++i;
      continue;
    }
    current.append(sql.substr(i, length));
    i += length;
  }
  if (!current.empty()) stmts.push_back(std::move(current));
  return stmts;
}

std::string removeLineComments(std::string_view statement) {
  std::string out;
  out.reserve(statement.size());
  bool inQuote = false;
  char quoteChar = 0;
  for (std::size_t i = 0; i < statement.size();) {
    char c = statement[i];
    if (inQuote) {
      if (c == quoteChar) inQuote = false;
    } else if (isQuote(c)) {
      inQuote = true;
      quoteChar = c;
    } else if (c == '-' && i + 1 < statement.size() && statement[i + 1] == '-') {
      std::size_t lineEnd = statement.find('\n', i);
      // Stops at the newline, not past it: "a--x\nb" becomes "a\nb" and the words stay apart.
      i = lineEnd == std::string_view::npos ? statement.size() : lineEnd;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Has to run after removeLineComments: once newlines are spaces, a comment would reach to the end
// of the statement. Runs at either end shrink to one space and are not removed.
std::string stripWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool runningSpace = false;
  for (char c : s) {
    if (isCollapsedSpace(c)) {
      if (!runningSpace) out += ' ';
      runningSpace = true;
    } else {
      out += c;
      runningSpace = false;
    }
  }
  return out;
}

}  // namespace vantorel::db
