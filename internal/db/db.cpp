#include "internal/db/db.hpp"

#include "internal/db/directory.hpp"
#include "internal/log/log.hpp"

namespace vantorel::db {

namespace {

constexpr char runningMigrationsFormat[] = "Running migrations for {}...";
constexpr std::string_view migrationsCompleteLine = "Migrations complete";

// The mode is stored in the file; the row it yields, the mode now in force,
// is not read: where SQLite keeps another mode, the open goes on.
constexpr std::string_view journalModeWAL = "PRAGMA journal_mode=WAL";
// The presence of the four tables, by name, is the only sign that the
// schema is in place.
constexpr std::string_view countSchemaTables =
    "SELECT COUNT(*) FROM sqlite_master\n"
    "WHERE type='table' AND name IN ('cameras', 'status_logs', 'recording_events', 'settings')";
constexpr std::int64_t schemaTableCount = 4;

// Runs the statements of sql in order through exec, which runs one
// statement's text, skipping those that are only comments and blanks; stops
// at the first failure.
template <typename Exec>
std::expected<void, errors::Error> runStatements(std::string_view sql, Exec&& exec) {
  for (const std::string& statement : splitSQL(sql)) {
    std::string text = stripWhitespace(removeLineComments(statement));
    if (text.empty()) continue;
    if (auto ran = exec(text); !ran) return ran;
  }
  return {};
}

// Runs sql on a file that holds none of the schema's tables in one
// transaction: a crash or a failure anywhere in it, the seed insert
// included, leaves none of it, and the next start runs it all again. Run
// statement by statement, a crash between the creation of settings and its
// seed would leave four tables and no settings, taken as complete ever
// after.
//
// IMMEDIATE takes the write lock at the BEGIN, where a lock held elsewhere
// fails at once (or waits, with a busy_timeout in the path) before anything
// has run. The count inside then reads the newest state: an opener that
// laid down the schema since our count leaves nothing to do, where running
// the script again would fail on the seed. A deferred transaction would read
// first and could not take the write lock after such a commit, busy_timeout
// or not.
std::expected<void, errors::Error> migrateWhole(sqlite::Database& db, std::string_view sql) {
  auto transaction = db.begin(sqlite::TransactionLock::immediate);
  if (!transaction) return std::unexpected(transaction.error());
  auto count = transaction->queryInt(countSchemaTables);
  if (!count) return std::unexpected(count.error());
  if (*count < schemaTableCount) {
    // Dropped unfinished after a failure, the transaction rolls back.
    auto ran = runStatements(sql, [&](const std::string& text) { return transaction->exec(text); });
    if (!ran) return ran;
  }
  return transaction->commit();
}

}  // namespace

std::expected<DB, errors::Error> Open(std::string_view path) {
  if (auto made = makeDirectories(directoryPart(path)); !made) return std::unexpected(made.error());

  sqlite::Database handle{std::string(path)};
  auto failed = [&handle](errors::Error error) {
    (void)handle.close();
    return std::unexpected(std::move(error));
  };
  // The first statement makes the first connection, and with it the file.
  // Foreign keys need no statement here: they belong to a connection, and
  // the handle turns them on in every connection it makes, before the
  // connection runs anything (this one included), failing the statement
  // that needed the connection if they cannot be.
  if (auto ran = handle.exec(journalModeWAL); !ran) return failed(ran.error());
  auto count = handle.queryInt(countSchemaTables);
  if (!count) return failed(count.error());
  if (*count < schemaTableCount) {
    log::process().printf(runningMigrationsFormat, path);
    auto migrated = *count == 0 ? migrateWhole(handle, migration001) : migrate(handle, migration001);
    if (!migrated) return failed(migrated.error());
    log::process().print(migrationsCompleteLine);
  }
  return DB(std::move(handle));
}

std::expected<void, errors::Error> migrate(sqlite::Database& db, std::string_view sql) {
  // No transaction spans the script: each statement commits by itself.
  return runStatements(sql, [&](const std::string& text) { return db.exec(text); });
}

}  // namespace vantorel::db
