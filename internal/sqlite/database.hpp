// A handle for one SQLite database name: a small pool of connections, each
// made on first need with the name's parameters and foreign keys on, and
// kept for reuse. Safe for use from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.hpp"
#include "internal/sqlite/parameters.hpp"

struct sqlite3;

namespace vantorel::sqlite {

struct Pool;

// The flags of every connection: read-write, create, URI file names and the
// serialized threading mode.
inline constexpr int openFlags = 0x10046;

// Until told otherwise, a handle opens as many connections as its users
// need at once and keeps this many of them idle for the next.
inline constexpr int defaultMaxIdleConnections = 2;

// One row of a query's result: each column as text, NULL as nullopt.
using Row = std::vector<std::optional<std::string>>;

struct Stats {
  int open = 0;  // connections that exist or are being made, in use or idle
  int idle = 0;
};

// A transaction on one connection of the handle, which it holds until the
// commit or rollback. Dropped unfinished, it rolls back.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  ~Transaction();

  std::expected<void, errors::Error> exec(std::string_view sql);
  std::expected<std::int64_t, errors::Error> queryInt(std::string_view sql);
  std::expected<std::vector<Row>, errors::Error> query(std::string_view sql);
  // Both end the transaction and give the connection back, even on failure.
  std::expected<void, errors::Error> commit();
  std::expected<void, errors::Error> rollback();

 private:
  friend class Database;
  Transaction(std::shared_ptr<Pool> pool, sqlite3* connection);
  std::expected<void, errors::Error> finish(std::string_view statement);

  std::shared_ptr<Pool> pool_;
  sqlite3* connection_ = nullptr;
};

class Database {
 public:
  // Opens nothing: the name's parameters are read, and the file opened,
  // when the first statement needs a connection.
  explicit Database(std::string name);
  Database(Database&& other) noexcept = default;
  Database& operator=(Database&& other) noexcept;
  ~Database();  // closes

  // Runs every statement of sql in order, stepping through and dropping
  // their rows, until the first error. A text without statements succeeds.
  std::expected<void, errors::Error> exec(std::string_view sql);
  // The first column of the first row of the one statement in sql, which
  // must be an integer.
  std::expected<std::int64_t, errors::Error> queryInt(std::string_view sql);
  // Every row of the one statement in sql.
  std::expected<std::vector<Row>, errors::Error> query(std::string_view sql);
  // Starts a transaction of the kind that the name's _txlock asks for.
  std::expected<Transaction, errors::Error> begin();
  // Starts a transaction of the given kind, whatever the name asks for.
  std::expected<Transaction, errors::Error> begin(TransactionLock kind);
  // Makes sure that a connection can be had, making one if none is idle.
  std::expected<void, errors::Error> ping();

  // At most this many connections at once, 0 for no limit; lowers the idle
  // limit to match. Callers beyond the limit wait for a connection.
  void setMaxOpenConnections(int limit);
  // At most this many connections kept idle, 0 for none; never above the
  // open limit.
  void setMaxIdleConnections(int limit);
  Stats stats() const;

  // Closes the idle connections now and those in use when they come back;
  // every later call fails. Closing again does nothing.
  std::expected<void, errors::Error> close();

 private:
  // The name's kind when kind is empty.
  std::expected<Transaction, errors::Error> start(std::optional<TransactionLock> kind);

  std::shared_ptr<Pool> pool_;
};

}  // namespace vantorel::sqlite
