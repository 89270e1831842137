// Any bytes as a database path: the parameter parser answers with
// parameters or an error of its own, never crashes, and what it accepts
// agrees with the query it read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/sqlite/parameters.hpp"

namespace {

using namespace vantorel::sqlite;

constexpr std::string_view errorPrefixes[] = {
    "invalid database path query: ", "conflicting vfs query parameters: [", "unknown _time_format \"",
    "unknown _time_integer_format \"", "unknown _timezone \"", "unknown _txlock \"",
    "unknown _inttotime \"", "unknown _texttotime \"",
};

std::string lowerTrimmed(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) return {};
  std::string out(text.substr(start, text.find_last_not_of(" \t\n\v\f\r") + 1 - start));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A quoted text starts and ends with '"' and holds no raw control byte.
bool wellQuoted(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  return std::none_of(quoted.begin(), quoted.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!wellQuoted(vantorel::errors::quote(path))) __builtin_trap();

  auto parameters = parsePath(path);
  if (!parameters) {
    const std::string& text = parameters.error().text();
    bool known = std::any_of(std::begin(errorPrefixes), std::end(errorPrefixes),
                             [&](std::string_view prefix) { return text.starts_with(prefix); });
    if (!known) __builtin_trap();
    return 0;
  }

  std::size_t mark = path.size() > 1 ? path.find('?', 1) : std::string_view::npos;
  std::string_view expectedName = path.starts_with("file:") ? path : path.substr(0, mark);
  if (parameters->filename != expectedName) __builtin_trap();
  if (mark == std::string_view::npos) {
    if (!parameters->pragmas.empty() || parameters->vfs) __builtin_trap();
    return 0;
  }

  auto values = parseQuery(path.substr(mark + 1));
  if (!values) __builtin_trap();  // the path parsed, so its query did
  std::size_t pragmas = 0;
  for (const auto& [key, value] : *values) {
    if (key == "_pragma") ++pragmas;
    if (key == "vfs" && parameters->vfs != value) __builtin_trap();
  }
  if (pragmas != parameters->pragmas.size()) __builtin_trap();
  // busy_timeout first, then ascending lower-cased trimmed text.
  bool pastBusy = false;
  std::string previous;
  for (const std::string& pragma : parameters->pragmas) {
    std::string key = lowerTrimmed(pragma);
    bool busy = key.starts_with("busy_timeout");
    if (busy && pastBusy) __builtin_trap();
    if (!busy) {
      if (pastBusy && key < previous) __builtin_trap();
      pastBusy = true;
      previous = key;
    }
  }
  return 0;
}
