/*
 * Runs SQL text through the SQLite C API on connections lent out by a mutex-guarded pool. A call
 * on the handle takes a lease, reusing an idle connection or opening one, prepares and steps its
 * statements on it, and gives the connection back when the lease ends. Starting a transaction
 * moves the connection out of the lease into the transaction, which returns it when it finishes.
 * The pool is shared by handle, leases and transactions, so it lives until the last of them is
 * gone. Connections are opened and closed outside the lock, while the counts change under it.
 */
#include "internal/sqlite/database.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <sqlite3.h>

#include "internal/sqlite/parameters.hpp"
#include "internal/sqlite/result.hpp"

namespace vantorel::sqlite {

// The header spells the flags as a bare number and only forward-declares sqlite3; this ties the
// number to the library's own constants: 0x2 | 0x4 | 0x40 | 0x10000 = 0x10046.
static_assert(openFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX));

namespace {

constexpr std::string_view closedText = "database handle is closed";
constexpr std::string_view transactionDoneText = "transaction has already been committed or rolled back";
constexpr std::string_view noRowsText = "query returned no rows";
constexpr std::string_view notAnIntegerText = "query result is not an integer";
constexpr std::string_view noStatementText = "query text holds no statement";
constexpr std::string_view extraStatementText = "query text holds more than one statement";
// SQLite stops reading at a NUL byte: the rest of the text would be
// dropped without a word.
constexpr std::string_view nulText = "SQL text holds a NUL byte";
constexpr std::string_view tooLongText = "SQL text is too long";

// Foreign keys belong to a connection, not to the file: every connection
// that the handle makes turns them on.
constexpr std::string_view foreignKeysOn = "PRAGMA foreign_keys=ON";
constexpr std::string_view pragmaPrefix = "pragma ";
// A _pragma value is one pragma: a value that smuggles in further
// statements (an escaped ";") would run them on every connection.
constexpr std::string_view pragmaExtraStatementText = " holds more than one statement";

// A failed open can leave no connection at all, hence the null case. The message belongs to the
// connection, so call this before the connection is closed or used for anything else.
errors::Error connectionError(int code, sqlite3* connection) {
  return resultError(code, connection == nullptr ? nullptr : sqlite3_errmsg(connection));
}

std::expected<void, errors::Error> checkText(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return std::unexpected(errors::Error(std::string(nulText)));
  // sqlite3_prepare_v2 takes the length as an int. This bound is what lets prepareNext narrow its
  // length without overflow, so texts have to pass here first.
  if (sql.size() > INT_MAX) return std::unexpected(errors::Error(std::string(tooLongText)));
  return {};
}

// Owns one prepared statement. It must be gone before its connection is closed, because
// sqlite3_close refuses a connection that still has statements. Finalizing a null handle does
// nothing.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(handle); }
};

// Prepares the next statement of [*position, end) and moves *position past
// it; a null handle means that only blanks and comments were left.
std::expected<void, errors::Error> prepareNext(sqlite3* connection, const char** position, const char* end,
                                               Statement& statement) {
  // Should the tail not lie beyond the start, the position jumps to the end instead, so the loops
  // of the callers advance on each successful call and cannot spin.
  const char* tail = nullptr;
  int code = sqlite3_prepare_v2(connection, *position, static_cast<int>(end - *position), &statement.handle, &tail);
  if (code != SQLITE_OK) return std::unexpected(connectionError(code, connection));
  *position = tail > *position ? tail : end;
  return {};
}

// Each statement is prepared only after the one before it has run, so "CREATE TABLE t(a); INSERT
// INTO t VALUES(1)" works. An error stops the run but does not undo the statements already
// completed; a caller who needs all or nothing uses a transaction.
std::expected<void, errors::Error> execOn(sqlite3* connection, std::string_view sql) {
  if (auto checked = checkText(sql); !checked) return checked;
  const char* position = sql.data();
  const char* end = sql.data() + sql.size();
  while (position < end) {
    Statement statement;
    if (auto prepared = prepareNext(connection, &position, end, statement); !prepared) return prepared;
    if (statement.handle == nullptr) continue;
    int code;
    // A statement that yields rows is finished only at SQLITE_DONE, so its rows are stepped over
    // rather than left pending.
    while ((code = sqlite3_step(statement.handle)) == SQLITE_ROW) {
    }
    if (code != SQLITE_DONE) return std::unexpected(connectionError(code, connection));
  }
  return {};
}

// Prepares the one statement of sql, refusing texts with none or more.
std::expected<void, errors::Error> prepareOne(sqlite3* connection, std::string_view sql, Statement& statement) {
  if (auto checked = checkText(sql); !checked) return checked;
  const char* position = sql.data();
  const char* end = sql.data() + sql.size();
  // Goes past empty pieces, such as the lone semicolon in "; SELECT 1", to the first real
  // statement.
  while (statement.handle == nullptr && position < end) {
    if (auto prepared = prepareNext(connection, &position, end, statement); !prepared) return prepared;
  }
  if (statement.handle == nullptr) return std::unexpected(errors::Error(std::string(noStatementText)));
  // The rest is compiled but not run: "SELECT 1; -- done" passes, "SELECT 1; SELECT 2" is refused
  // before its first statement is stepped. A rest that does not compile returns SQLite's own
  // error, as when it names a table that the first statement would have created.
  while (position < end) {
    Statement extra;
    if (auto prepared = prepareNext(connection, &position, end, extra); !prepared) return prepared;
    if (extra.handle != nullptr) return std::unexpected(errors::Error(std::string(extraStatementText)));
  }
  return {};
}

// Runs "pragma " and value as one statement; a value holding more is
// refused before anything of it runs.
std::expected<void, errors::Error> runPragma(sqlite3* connection, const std::string& value) {
  std::string sql = std::string(pragmaPrefix) + value;
  if (auto checked = checkText(sql); !checked) return checked;
  const char* position = sql.data();
  const char* end = sql.data() + sql.size();
  Statement statement;
  if (auto prepared = prepareNext(connection, &position, end, statement); !prepared) return prepared;
  if (position < end) {
    // What follows the pragma must be blanks and comments alone: anything
    // else, prepared or not, is a statement of its own.
    Statement extra;
    auto prepared = prepareNext(connection, &position, end, extra);
    // A failed prepare counts as further text too, so "foreign_keys(1); nonsense" gets the error
    // about extra statements, not a syntax error.
    if (!prepared || extra.handle != nullptr) {
      return std::unexpected(errors::Error("_pragma " + errors::quote(value) + std::string(pragmaExtraStatementText)));
    }
  }
  if (statement.handle == nullptr) return {};
  int code;
  while ((code = sqlite3_step(statement.handle)) == SQLITE_ROW) {
  }
  if (code != SQLITE_DONE) return std::unexpected(connectionError(code, connection));
  return {};
}

std::expected<std::int64_t, errors::Error> queryIntOn(sqlite3* connection, std::string_view sql) {
  Statement statement;
  if (auto prepared = prepareOne(connection, sql, statement); !prepared) return std::unexpected(prepared.error());
  int code = sqlite3_step(statement.handle);
  // The statement has run to its end by now: a plain INSERT takes effect and still ends in this
  // error, as it yields no row.
  if (code == SQLITE_DONE) return std::unexpected(errors::Error(std::string(noRowsText)));
  if (code != SQLITE_ROW) return std::unexpected(connectionError(code, connection));
  // Checked because sqlite3_column_int64 converts silently: NULL or the text 'abc' would otherwise
  // come back as 0. Rows after the first are not looked at.
  if (sqlite3_column_type(statement.handle, 0) != SQLITE_INTEGER) {
    return std::unexpected(errors::Error(std::string(notAnIntegerText)));
  }
  return sqlite3_column_int64(statement.handle, 0);
}

// Collects the rows in memory; an error part way through discards those already read and returns
// the error alone.
std::expected<std::vector<Row>, errors::Error> queryOn(sqlite3* connection, std::string_view sql) {
  Statement statement;
  if (auto prepared = prepareOne(connection, sql, statement); !prepared) return std::unexpected(prepared.error());
  std::vector<Row> rows;
  int columns = sqlite3_column_count(statement.handle);
  int code;
  while ((code = sqlite3_step(statement.handle)) == SQLITE_ROW) {
    Row& row = rows.emplace_back();
    for (int i = 0; i < columns; ++i) {
      // The type has to be read before the text, since fetching a column as text may convert the
      // value, after which its type is undefined.
      if (sqlite3_column_type(statement.handle, i) == SQLITE_NULL) {
        row.emplace_back();
        continue;
      }
      // Text first, length second: sqlite3_column_bytes then gives the length of the converted
      // text. Taking the length explicitly keeps values that contain NUL bytes whole.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle, i));
      row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.handle, i))));
    }
  }
  if (code != SQLITE_DONE) return std::unexpected(connectionError(code, connection));
  return rows;
}

// Accepts null, which a failed open may leave behind. The result is dropped, so use it where no
// caller could act on a failed close.
void closeConnection(sqlite3* connection) { sqlite3_close(connection); }

// Returns a connection that the caller owns and must close; on failure, whatever was opened is
// closed here.
std::expected<sqlite3*, errors::Error> connect(const Parameters& parameters) {
  sqlite3* connection = nullptr;
  int code = sqlite3_open_v2(parameters.filename.c_str(), &connection, openFlags,
                             parameters.vfs ? parameters.vfs->c_str() : nullptr);
  // SQLite usually hands out a connection even when the open fails, and it must still be closed.
  // The error is built first, as its message is read from that connection.
  if (code != SQLITE_OK) {
    errors::Error error = connectionError(code, connection);
    closeConnection(connection);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(connection, 1);
  for (const std::string& pragma : parameters.pragmas) {
    if (auto ran = runPragma(connection, pragma); !ran) {
      closeConnection(connection);
      return std::unexpected(ran.error());
    }
  }
  if (auto ran = execOn(connection, foreignKeysOn); !ran) {
    closeConnection(connection);
    return std::unexpected(ran.error());
  }
  return connection;
}

// Deferred leaves the switch and shares the final return, which also covers a value outside the
// enumeration.
const char* beginStatement(TransactionLock lock) {
  switch (lock) {
    case TransactionLock::immediate: return "BEGIN IMMEDIATE";
    case TransactionLock::exclusive: return "BEGIN EXCLUSIVE";
    case TransactionLock::deferred: break;
  }
  return "BEGIN DEFERRED";
}

}  // namespace

// The mutex guards the fields below it, apart from the condition variable. Nothing here closes
// connections on destruction: that is done by close and by giveBack once closed is set.
struct Pool {
  explicit Pool(std::string databaseName) : name(std::move(databaseName)) {}

  const std::string name;
  std::mutex mutex;
  std::condition_variable changed;
  // Read once, when the first connection is made, and kept, error included.
  std::optional<std::expected<Parameters, errors::Error>> parameters;
  std::vector<sqlite3*> idle;  // the most recently used last
  // Counts idle connections, those in use and those still being made. Each path that closes or
  // fails to make one must lower it, or callers under a limit would wait for a place that never
  // comes free.
  int open = 0;
  // Zero means no limit.
  int maxOpen = 0;
  int maxIdle = defaultMaxIdleConnections;
  bool closed = false;
};

namespace {

// A connection taken from the pool; it goes back when the lease ends.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, sqlite3* connection) : pool_(std::move(pool)), connection_(connection) {}
  // Clearing the source's connection keeps it from being given back twice.
  Lease(Lease&& other) noexcept
      : pool_(std::move(other.pool_)), connection_(std::exchange(other.connection_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() { giveBack(); }

  sqlite3* connection() const { return connection_; }
  // Ends the lease without returning the connection; the receiver takes over the duty to pass it
  // to giveBack.
  std::pair<std::shared_ptr<Pool>, sqlite3*> release() { return {std::move(pool_), std::exchange(connection_, nullptr)}; }

  // Static so that a transaction, which holds a pool and a connection but no lease, can return its
  // connection the same way.
  static void giveBack(Pool& pool, sqlite3* connection) {
    bool keep;
    {
      std::lock_guard lock(pool.mutex);
      // A connection left inside a transaction (a BEGIN run as a plain
      // statement) must not pass that transaction to its next user.
      keep = !pool.closed && static_cast<int>(pool.idle.size()) < pool.maxIdle && sqlite3_get_autocommit(connection);
      if (keep) {
        pool.idle.push_back(connection);
      } else {
        --pool.open;
      }
    }
    // Kept or not, the return helps one waiter: it finds either an idle connection or room to open
    // a new one.
    pool.changed.notify_one();
    // Closing a connection that is still inside a transaction rolls that transaction back.
    if (!keep) closeConnection(connection);
  }

 private:
  void giveBack() {
    if (connection_ != nullptr) giveBack(*pool_, std::exchange(connection_, nullptr));
  }

  std::shared_ptr<Pool> pool_;
  sqlite3* connection_;
};

std::expected<Lease, errors::Error> acquire(const std::shared_ptr<Pool>& pool) {
  if (!pool) return std::unexpected(errors::Error(std::string(closedText)));
  std::unique_lock lock(pool->mutex);
  for (;;) {
    // Tested again after each wait, as is the rest of the loop: close wakes the waiters too, and
    // another caller may have taken the connection first.
    if (pool->closed) return std::unexpected(errors::Error(std::string(closedText)));
    if (!pool->idle.empty()) {
      sqlite3* connection = pool->idle.back();
      pool->idle.pop_back();
      return Lease(pool, connection);
    }
    if (pool->maxOpen <= 0 || pool->open < pool->maxOpen) break;
    pool->changed.wait(lock);
  }
  // The place is claimed before the lock is released. With a limit of 2 and one connection open,
  // the first of two callers raises the count to 2 and the second waits, even though the first is
  // still connecting.
  ++pool->open;
  if (!pool->parameters) pool->parameters = parsePath(pool->name);
  // Copied so that connecting needs no lock.
  std::expected<Parameters, errors::Error> parameters = *pool->parameters;
  lock.unlock();

  // Made outside the lock: a slow open must not hold up users of idle
  // connections.
  auto made = parameters ? connect(*parameters) : std::unexpected(parameters.error());
  // Gives the claimed place back and wakes a waiter, which may then try to connect itself.
  if (!made) {
    {
      std::lock_guard relock(pool->mutex);
      --pool->open;
    }
    pool->changed.notify_one();
    return std::unexpected(made.error());
  }
  // If the pool was closed in the meantime, the lease still works for this one use, and giveBack
  // then closes the connection.
  return Lease(pool, *made);
}

// Applies new limits and closes the idle connections beyond them, oldest
// first.
void setLimits(const std::shared_ptr<Pool>& pool, std::optional<int> maxOpen, std::optional<int> maxIdle) {
  if (!pool) return;
  std::vector<sqlite3*> surplus;
  {
    std::lock_guard lock(pool->mutex);
    if (maxOpen) pool->maxOpen = std::max(*maxOpen, 0);
    if (maxIdle) pool->maxIdle = std::max(*maxIdle, 0);
    // An open limit of 1 cuts the default idle limit of 2 to 1. Raising the open limit later does
    // not bring the old idle limit back.
    if (pool->maxOpen > 0 && pool->maxIdle > pool->maxOpen) pool->maxIdle = pool->maxOpen;
    // With 5 idle and a limit of 2, the excess is 3: the first three, the longest unused, are
    // closed and the open count drops by 3.
    std::size_t excess = pool->idle.size() > static_cast<std::size_t>(pool->maxIdle)
                             ? pool->idle.size() - static_cast<std::size_t>(pool->maxIdle)
                             : 0;
    surplus.assign(pool->idle.begin(), pool->idle.begin() + static_cast<std::ptrdiff_t>(excess));
    pool->idle.erase(pool->idle.begin(), pool->idle.begin() + static_cast<std::ptrdiff_t>(excess));
    pool->open -= static_cast<int>(excess);
  }
  // A higher open limit lets waiting callers make connections.
  pool->changed.notify_all();
  for (sqlite3* connection : surplus) closeConnection(connection);
}

}  // namespace

// Expects a connection on which BEGIN has already succeeded.
Transaction::Transaction(std::shared_ptr<Pool> pool, sqlite3* connection)
    : pool_(std::move(pool)), connection_(connection) {}

Transaction::Transaction(Transaction&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::exchange(other.connection_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  // The transaction held so far is rolled back before the other is taken over; without the self
  // test, assigning an object to itself would roll back its own work.
  if (this != &other) {
    (void)rollback();
    pool_ = std::move(other.pool_);
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

// After a commit, rollback or move the connection is null, so this only produces an error that is
// dropped.
Transaction::~Transaction() { (void)rollback(); }

std::expected<void, errors::Error> Transaction::exec(std::string_view sql) {
  if (connection_ == nullptr) return std::unexpected(errors::Error(std::string(transactionDoneText)));
  return execOn(connection_, sql);
}

std::expected<std::int64_t, errors::Error> Transaction::queryInt(std::string_view sql) {
  if (connection_ == nullptr) return std::unexpected(errors::Error(std::string(transactionDoneText)));
  return queryIntOn(connection_, sql);
}

std::expected<std::vector<Row>, errors::Error> Transaction::query(std::string_view sql) {
  if (connection_ == nullptr) return std::unexpected(errors::Error(std::string(transactionDoneText)));
  return queryOn(connection_, sql);
}

std::expected<void, errors::Error> Transaction::commit() { return finish("COMMIT"); }

std::expected<void, errors::Error> Transaction::rollback() { return finish("ROLLBACK"); }

// A null connection marks the transaction as done. The result is that of the given statement, even
// when the fallback ROLLBACK follows: after a COMMIT refused as busy the caller gets that error,
// the changes are gone, and the commit cannot be retried.
std::expected<void, errors::Error> Transaction::finish(std::string_view statement) {
  if (connection_ == nullptr) return std::unexpected(errors::Error(std::string(transactionDoneText)));
  auto ran = execOn(connection_, statement);
  // A failed COMMIT (a lock still held by another connection) leaves the
  // transaction open: end it here rather than hand it to the pool.
  if (!sqlite3_get_autocommit(connection_)) (void)execOn(connection_, "ROLLBACK");
  // Should the ROLLBACK fail as well, giveBack sees the open transaction and closes the connection
  // instead of keeping it.
  Lease::giveBack(*pool_, std::exchange(connection_, nullptr));
  pool_.reset();
  return ran;
}

Database::Database(std::string name) : pool_(std::make_shared<Pool>(std::move(name))) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    (void)close();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

// Transactions still running keep the pool alive and can finish; their connections are closed when
// they come back.
Database::~Database() { (void)close(); }

std::expected<void, errors::Error> Database::exec(std::string_view sql) {
  auto lease = acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  // The lease ends with the call, so the next call may get a different connection. Temporary
  // tables and other state of a connection need a transaction to be relied on across statements.
  return execOn(lease->connection(), sql);
}

std::expected<std::int64_t, errors::Error> Database::queryInt(std::string_view sql) {
  auto lease = acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  return queryIntOn(lease->connection(), sql);
}

std::expected<std::vector<Row>, errors::Error> Database::query(std::string_view sql) {
  auto lease = acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  return queryOn(lease->connection(), sql);
}

std::expected<Transaction, errors::Error> Database::begin() { return start(std::nullopt); }

std::expected<Transaction, errors::Error> Database::begin(TransactionLock kind) { return start(kind); }

std::expected<Transaction, errors::Error> Database::start(std::optional<TransactionLock> kind) {
  auto lease = acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  if (!kind) {
    // Read when the first connection was made, which acquire has seen to.
    std::lock_guard lock(pool_->mutex);
    // Both dereferences rely on acquire having succeeded: no connection exists unless the
    // parameters were read without error.
    kind = (*pool_->parameters)->transactionLock;
  }
  // On failure the lease still owns the connection and gives it back.
  if (auto begun = execOn(lease->connection(), beginStatement(*kind)); !begun) return std::unexpected(begun.error());
  auto [pool, connection] = lease->release();
  return Transaction(std::move(pool), connection);
}

// Runs nothing on the connection: an idle one counts as success without being tried.
std::expected<void, errors::Error> Database::ping() {
  auto lease = acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  return {};
}

// A transaction holds its connection until it ends. With a limit of 1, a thread that calls exec on
// the handle while its own transaction is open waits for itself.
void Database::setMaxOpenConnections(int limit) {
  setLimits(pool_, limit, std::nullopt);
}

void Database::setMaxIdleConnections(int limit) {
  setLimits(pool_, std::nullopt, limit);
}

Stats Database::stats() const {
  if (!pool_) return {};
  std::lock_guard lock(pool_->mutex);
  // Open minus idle gives the connections in use or being made.
  return Stats{.open = pool_->open, .idle = static_cast<int>(pool_->idle.size())};
}

std::expected<void, errors::Error> Database::close() {
  if (!pool_) return {};
  std::vector<sqlite3*> idle;
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->closed) return {};
    pool_->closed = true;
    idle.swap(pool_->idle);
    // What remains in the count is in use or being made; giveBack lowers it as those connections
    // return.
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->changed.notify_all();
  std::expected<void, errors::Error> result;
  // The first failure is the one reported, and the remaining connections are closed all the same.
  for (sqlite3* connection : idle) {
    int code = sqlite3_close(connection);
    if (code != SQLITE_OK && result) result = std::unexpected(connectionError(code, connection));
  }
  return result;
}

}  // namespace vantorel::sqlite
