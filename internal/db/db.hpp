// The hub's storage: opening the SQLite database at the configured path,
// with write-ahead logging and foreign keys, and laying down the schema
// while any of its tables is missing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.hpp"
#include "internal/sqlite/database.hpp"

namespace vantorel::db {

// The storage handle: the pool of connections to the one database file.
// Closed when dropped; a moved-from handle fails every call.
class DB {
 public:
  explicit DB(sqlite::Database database) : database_(std::move(database)) {}

  std::expected<void, errors::Error> exec(std::string_view sql) { return database_.exec(sql); }
  std::expected<std::int64_t, errors::Error> queryInt(std::string_view sql) { return database_.queryInt(sql); }
  std::expected<std::vector<sqlite::Row>, errors::Error> query(std::string_view sql) { return database_.query(sql); }
  std::expected<sqlite::Transaction, errors::Error> begin() { return database_.begin(); }
  std::expected<void, errors::Error> ping() { return database_.ping(); }
  void setMaxOpenConnections(int limit) { database_.setMaxOpenConnections(limit); }
  void setMaxIdleConnections(int limit) { database_.setMaxIdleConnections(limit); }
  sqlite::Stats stats() const { return database_.stats(); }
  std::expected<void, errors::Error> close() { return database_.close(); }

  sqlite::Database& handle() { return database_; }

 private:
  sqlite::Database database_;
};

// Creates the directory of path, opens the database (foreign keys are on in
// every connection of the handle), switches it to write-ahead logging and
// runs migration001 when a table of the schema is missing: in one
// transaction on a file that holds none of them, with migrate on one that
// holds some. Errors come back as the failing step gave them; a handle made
// on the way is closed first.
std::expected<DB, errors::Error> Open(std::string_view path);

// The directory part of path: the text before its last "/", cleaned
// lexically; "/" for a file in the root, "." when path holds no "/".
std::string directoryPart(std::string_view path);

// The schema script "001_create_tables".
extern const std::string_view migration001;

// Runs sql statement by statement, each without its line comments and with
// its whitespace collapsed; stops at the first failure, keeping what the
// statements before it did.
std::expected<void, errors::Error> migrate(sqlite::Database& db, std::string_view sql);

// Cuts a script at the semicolons outside quotes (', ", `). Every ";" ends
// a statement, an empty one included; a last piece without ";" counts when
// it holds anything. Bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> splitSQL(std::string_view sql);

// Drops the "--" comments outside quotes, up to the line feed that ends
// each; the line feed stays.
std::string removeLineComments(std::string_view statement);

// Each run of blanks, tabs, line feeds and carriage returns becomes one
// blank, quoted text included; nothing is trimmed.
std::string stripWhitespace(std::string_view s);

}  // namespace vantorel::db
