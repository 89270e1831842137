#include "internal/sqlite/result.hpp"

#include <string>
#include <string_view>

#include <sqlite3.h>

namespace vantorel::sqlite {

namespace {

// Only the plain code: a caller who sees it knows that a wait for the lock
// (a busy time-out) would have helped. Extended busy codes are other cases.
constexpr std::string_view busySuffix = " (SQLITE_BUSY)";

}  // namespace

errors::Error resultError(int code, const char* detail) {
  std::string text = sqlite3_errstr(code);
  if (detail != nullptr && text != detail) text.append(": ").append(detail);
  text.append(" (").append(std::to_string(code)).append(")");
  if (code == SQLITE_BUSY) text.append(busySuffix);
  return errors::Error(std::move(text));
}

}  // namespace vantorel::sqlite
