// Any bytes as a migration script: splitting, comment removal and the
// whitespace collapse never crash and keep their invariants.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/db/db.hpp"

namespace {

bool isCollapsed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence at text[i], or 0; written
// apart from the splitter's decoder so that the two check each other.
std::size_t sequenceAt(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  unsigned lead = at(0);
  if (lead < 0x80) return 1;
  struct Form {
    unsigned first, last, length, low, high;
  };
  static constexpr Form forms[] = {
      {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
      {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
      {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
  };
  for (const Form& form : forms) {
    if (lead < form.first || lead > form.last) continue;
    if (i + form.length > text.size() || at(1) < form.low || at(1) > form.high) return 0;
    for (std::size_t k = 2; k < form.length; ++k) {
      if (at(k) < 0x80 || at(k) > 0xbf) return 0;
    }
    return form.length;
  }
  return 0;
}

// The text with each byte that is not UTF-8 replaced by U+FFFD.
std::string sanitized(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequenceAt(text, i);
    out.append(n == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, n));
    i += n == 0 ? 1 : n;
  }
  return out;
}

bool validUTF8(std::string_view text) { return sanitized(text) == text; }

std::size_t count(std::string_view text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

// Whether small is what is left of big after dropping some bytes.
bool isSubsequence(std::string_view small, std::string_view big) {
  std::size_t k = 0;
  for (char c : big) {
    if (k < small.size() && small[k] == c) ++k;
  }
  return k == small.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel::db;
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> statements = splitSQL(sql);

  std::string joined;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (i > 0) joined += ';';
    joined += statements[i];
    if (!validUTF8(statements[i])) __builtin_trap();
  }
  // Every ";" that split is given back; only a trailing one, which leaves
  // no last piece, is missing. For valid UTF-8, that is the script itself.
  std::string expected = sanitized(sql);
  if (joined != expected && joined + ";" != expected) __builtin_trap();

  for (const std::string& statement : statements) {
    std::string stripped = removeLineComments(statement);
    if (count(stripped, '\n') != count(statement, '\n')) __builtin_trap();
    if (!isSubsequence(stripped, statement)) __builtin_trap();
    if (removeLineComments(stripped) != stripped) __builtin_trap();

    std::string collapsed = stripWhitespace(stripped);
    if (stripWhitespace(collapsed) != collapsed) __builtin_trap();
    for (std::size_t i = 0; i < collapsed.size(); ++i) {
      char c = collapsed[i];
      if (c == '\t' || c == '\n' || c == '\r') __builtin_trap();
      if (c == ' ' && i + 1 < collapsed.size() && collapsed[i + 1] == ' ') __builtin_trap();
    }
    if (collapsed.empty() != stripped.empty()) __builtin_trap();
    std::string kept;
    for (char c : stripped) {
      if (!isCollapsed(c)) kept += c;
    }
    std::string keptAfter;
    for (char c : collapsed) {
      if (c != ' ') keptAfter += c;
    }
    if (kept != keptAfter) __builtin_trap();
  }
  return 0;
}
