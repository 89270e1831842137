// Connection parameters carried in a database name after its "?": which
// file SQLite opens, through which VFS, the pragmas every new connection
// runs, and the settings that govern time values and transactions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.hpp"

namespace vantorel::sqlite {

// Where the time-zone names of _timezone are looked up.
inline constexpr std::string_view zoneDirectory = "/usr/share/zoneinfo";

// What a begin starts: BEGIN DEFERRED, IMMEDIATE or EXCLUSIVE.
enum class TransactionLock { deferred, immediate, exclusive };

struct Parameters {
  // What SQLite opens: a "file:" name whole, as a URI; any other name cut
  // before the "?" of its query part.
  std::string filename;
  std::optional<std::string> vfs;
  // The _pragma values in the order they run, each as written.
  std::vector<std::string> pragmas;
  // Validated and kept; the hub converts no time values through them.
  std::optional<std::string> timeFormat;         // "sqlite", "datetime"
  std::optional<std::string> timeIntegerFormat;  // "unix", "unix_milli", "unix_micro", "unix_nano"
  std::optional<std::string> timezone;           // "UTC", "Local" or a zone name
  std::optional<bool> intToTime;
  std::optional<bool> textToTime;
  TransactionLock transactionLock = TransactionLock::deferred;
};

// Reads the query part of a database name: it begins at the first "?"
// after the name's first character. Names the table below does not know
// are ignored.
std::expected<Parameters, errors::Error> parsePath(std::string_view path);

// name=value pairs joined by "&", in order, with percent escapes and "+"
// for a blank decoded; empty pieces are skipped, a piece without "=" has
// an empty value.
using QueryValues = std::vector<std::pair<std::string, std::string>>;
std::expected<QueryValues, errors::Error> parseQuery(std::string_view query);

}  // namespace vantorel::sqlite
