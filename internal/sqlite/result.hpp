// The texts of SQLite's result codes as the rest of the hub shows them:
// SQLite's generic description of the code, the connection's own message
// where it says more, and the code itself.
#pragma once

#include "internal/errors/error.hpp"

namespace vantorel::sqlite {

// "description (code)" when detail is null (no connection) or equal to the
// description, otherwise "description: detail (code)"; the code is the
// extended one where SQLite gave it, and exactly 5 adds " (SQLITE_BUSY)".
errors::Error resultError(int code, const char* detail);

}  // namespace vantorel::sqlite
