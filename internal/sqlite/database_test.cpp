/*
 * Exercises a Database handle against real SQLite files, with each test working in a temporary
 * directory of its own. The tests drive the handle through exec, query, queryInt, ping, begin and
 * close, then compare values, exact error texts and the open and idle counts from stats. Lock
 * tests open two handles on one file: the first holds a transaction while the second tries to read
 * or write. Threaded tests use latches, sleeps and joins to fix the order of events, so the order
 * of those calls is part of what they check.
 */
#include "internal/sqlite/database.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temporary_directory.hpp"

namespace vantorel::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

// Outcome of a statement that meets another connection's lock and has no time left to wait.
constexpr std::string_view lockedText = "database is locked (5) (SQLITE_BUSY)";
// The number is SQLite's extended code, which keeps the primary code in its low byte: 787 = 3 *
// 256 + 19, where 19 is the plain constraint error.
constexpr std::string_view foreignKeyText = "constraint failed: FOREIGN KEY constraint failed (787)";

// Folds success and failure into one string, so that a single EXPECT_EQ covers both and a mismatch
// prints the real error text. For expected<void> this overload wins over the template below, since
// a non-template is preferred on an equal match.
std::string errorOf(const std::expected<void, errors::Error>& result) {
  return result ? "no error" : result.error().text();
}

// Serves results that carry a value, such as those of queryInt and begin; the value itself is not
// shown, so T needs no printing support.
template <typename T>
std::string errorOf(const std::expected<T, errors::Error>& result) {
  return result ? "no error" : result.error().text();
}

// A file in the rollback-journal mode with a table t, so that an exclusive
// transaction keeps readers out as well as writers.
std::string tableFile(const TemporaryDirectory& dir) {
  std::string path = dir.file("t.db");
  Database database(path);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_TRUE(database.exec("CREATE TABLE t(x)").has_value());
  return path;
}

TEST(Database, ExecRunsEveryStatementInOrderUntilTheFirstError) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  // The SELECT in the middle shows that a statement yielding rows does not stop the run. The fifth
  // statement fails, so the sixth must not run.
  auto ran = database.exec(
      "CREATE TABLE t(x); INSERT INTO t VALUES(1); SELECT * FROM t; INSERT INTO t VALUES(2);"
      "INSERT INTO nope VALUES(3); INSERT INTO t VALUES(4)");
  EXPECT_EQ(errorOf(ran), "SQL logic error: no such table: nope (1)");
  auto rows = database.query("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  // Rows 1 and 2 stay although a later statement failed, so the list is not undone as a whole; 4
  // is absent because it came after the error. Integers are read back as text.
  EXPECT_EQ(*rows, (std::vector<Row>{{"1"}, {"2"}}));
}

TEST(Database, TextsWithoutStatementsRunNothingAndSucceed) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  for (std::string_view text : {"", " ", "\n\t", "-- a note", "/* a block */", ";", " ; ;\n", "-- a\n;-- b\n"}) {
    EXPECT_EQ(errorOf(database.exec(text)), "no error") << text;
  }
  // Leading empty statements do not hide the ones after them.
  ASSERT_TRUE(database.exec(" ; ; CREATE TABLE t(x);;").has_value());
  // A count cannot be -1, so a failed query shows up as a mismatch and the missing value is never
  // read.
  EXPECT_EQ(database.queryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'").value_or(-1), 1);
}

TEST(Database, QueriesReadOneStatement) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  ASSERT_TRUE(database.exec("CREATE TABLE t(x, y); INSERT INTO t VALUES(41, 'a'), (NULL, 'b')").has_value());
  struct Case {
    std::string sql;
    std::string outcome;  // the value, or the error text
  };
  // The rows separate cases that are easily confused: no row at all, a row holding NULL and a row
  // holding text each have their own outcome. The second one reaches the lowest 64-bit integer,
  // which must come through without loss. The last gives its length, 8 + 1 + 5 = 14 bytes, because
  // a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"SELECT x + 1 FROM t WHERE y = 'a'", "42"},
      {"SELECT -9223372036854775807 - 1", "-9223372036854775808"},
      {"SELECT COUNT(*) FROM t -- trailing comment", "2"},
      {"SELECT x FROM t WHERE y = 'z'", "query returned no rows"},
      {"SELECT x FROM t WHERE y = 'b'", "query result is not an integer"},
      {"SELECT y FROM t", "query result is not an integer"},
      {"SELECT 1; SELECT 2", "query text holds more than one statement"},
      {"-- nothing", "query text holds no statement"},
      {"SELECT nope FROM t", "SQL logic error: no such column: nope (1)"},
      {std::string("SELECT 1\0 junk", 14), "SQL text holds a NUL byte"},
  };
  for (const Case& c : cases) {
    auto value = database.queryInt(c.sql);
    // Value and error are both turned into text, so one column of the table can hold either.
    EXPECT_EQ(value ? std::to_string(*value) : value.error().text(), c.outcome) << c.sql;
  }
  auto rows = database.query("SELECT x, y FROM t ORDER BY y");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  // A NULL column is read as nullopt, which keeps it apart from an empty text.
  EXPECT_EQ(*rows, (std::vector<Row>{{"41", "a"}, {std::nullopt, "b"}}));
}

TEST(Database, ExecRefusesANulByteInsteadOfDroppingTheRest) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  // The explicit length carries the bytes after the NUL into the string; without it the string
  // would end there and the test would pass plain SQL.
  EXPECT_EQ(errorOf(database.exec(std::string("CREATE TABLE a(x);\0CREATE TABLE b(x)", 37))),
            "SQL text holds a NUL byte");
  // Zero also rules out table a: the text is refused before its first statement runs, not at the
  // NUL.
  EXPECT_EQ(database.queryInt("SELECT COUNT(*) FROM sqlite_master").value_or(-1), 0);
}

TEST(Database, ConstraintErrorsCarryExtendedCodes) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  ASSERT_TRUE(database.exec("CREATE TABLE k(id TEXT PRIMARY KEY, u TEXT UNIQUE, n TEXT NOT NULL);"
                            "INSERT INTO k VALUES('a', 'x', 'n')")
                  .has_value());
  struct Case {
    std::string sql;
    std::string text;
  };
  // Each insert breaks one constraint only, so the code in the text is certain: 'a' repeats the
  // key, 'x' repeats u, and the third has a fresh key and u but a NULL n. The codes share the low
  // byte 19: 1555 = 6 * 256 + 19, 2067 = 8 * 256 + 19, 1299 = 5 * 256 + 19. A syntax error has the
  // plain code 1.
  const Case cases[] = {
      {"INSERT INTO k VALUES('a', 'y', 'n')", "constraint failed: UNIQUE constraint failed: k.id (1555)"},
      {"INSERT INTO k VALUES('b', 'x', 'n')", "constraint failed: UNIQUE constraint failed: k.u (2067)"},
      {"INSERT INTO k VALUES('c', 'z', NULL)", "constraint failed: NOT NULL constraint failed: k.n (1299)"},
      {"SELEC 1", "SQL logic error: near \"SELEC\": syntax error (1)"},
  };
  // The cases share one table, which works because a refused insert leaves no row behind for the
  // next case to meet.
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(database.exec(c.sql)), c.text) << c.sql;
  }
}

TEST(Database, ReusesItsConnection) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  EXPECT_EQ(database.stats().open, 0);  // nothing is opened before the first statement
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.db")));
  // A temporary table lives on one connection only.
  ASSERT_TRUE(database.exec("CREATE TEMP TABLE mine(x)").has_value());
  // On a second connection temp.mine would not exist, so success here means the first connection
  // was lent again.
  EXPECT_TRUE(database.exec("INSERT INTO temp.mine VALUES(1)").has_value());
  EXPECT_EQ(database.queryInt("SELECT COUNT(*) FROM temp.mine").value_or(-1), 1);
  EXPECT_EQ(database.stats().open, 1);
  // An idle connection is counted as open too: the one connection appears in both numbers.
  EXPECT_EQ(database.stats().idle, 1);
}

// SQLite keeps the foreign_keys setting per connection, so checking one connection proves nothing
// about the next. The test forces several to exist at once and asks each of them.
TEST(Database, EveryConnectionHasForeignKeysOn) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  ASSERT_TRUE(database.exec("CREATE TABLE parent(id TEXT PRIMARY KEY);"
                            "CREATE TABLE child(p TEXT REFERENCES parent(id))")
                  .has_value());

  // The transaction holds the first connection: what follows needs others,
  // made while it is in use.
  auto held = database.begin();
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_EQ(held->queryInt("PRAGMA foreign_keys").value_or(-1), 1);

  constexpr int threads = 4;
  // Two latches hold the workers in place: arrived tells the main thread that their transactions
  // are open and checked, and proceed keeps those transactions open until the counts have been
  // read.
  std::latch arrived(threads);
  std::latch proceed(1);
  // Sized before the threads start and never resized, so each worker can write its own element
  // without a lock.
  std::vector<std::string> outcomes(threads);
  // Declared after the latches and outcomes, hence destroyed and joined before them if an
  // assertion leaves the test early.
  std::vector<std::jthread> workers;
  for (int i = 0; i < threads; ++i) {
    // The index is captured by value, since the loop changes i while the workers run.
    workers.emplace_back([&, i] {
      auto transaction = database.begin();
      if (!transaction) {
        outcomes[static_cast<std::size_t>(i)] = transaction.error().text();
        // A worker whose begin failed must count down as well, or arrived.wait() would block for
        // good.
        arrived.count_down();
        return;
      }
      auto enforced = transaction->queryInt("PRAGMA foreign_keys");
      outcomes[static_cast<std::size_t>(i)] = enforced ? std::to_string(*enforced) : enforced.error().text();
      arrived.count_down();
      // The transaction is a local of this lambda, so waiting here keeps its connection in use.
      proceed.wait();
    });
  }
  arrived.wait();
  // Four workers and the held transaction make five connections, none of which could be shared.
  EXPECT_EQ(database.stats().open, threads + 1);
  // One more, made beside all of them, refuses an orphan row.
  EXPECT_EQ(errorOf(database.exec("INSERT INTO child VALUES('nobody')")), foreignKeyText);
  EXPECT_EQ(database.stats().open, threads + 2);
  // Must come before clear(), which joins the threads: they would otherwise wait on the latch
  // forever.
  proceed.count_down();
  workers.clear();
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "1");
  EXPECT_TRUE(held->commit().has_value());
  // Six connections come back, but only as many as the idle limit are kept and the rest are
  // closed. With nothing in use, open and idle are then equal.
  EXPECT_EQ(database.stats().idle, defaultMaxIdleConnections);
  EXPECT_EQ(database.stats().open, defaultMaxIdleConnections);
}

TEST(Database, PathPragmasCannotTurnForeignKeysOff) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db") + "?_pragma=foreign_keys(0)&_pragma=user_version(7)");
  EXPECT_EQ(database.queryInt("PRAGMA foreign_keys").value_or(-1), 1);
  EXPECT_EQ(database.queryInt("PRAGMA user_version").value_or(-1), 7);
}

TEST(Database, OpenLimitMakesCallersWait) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  database.setMaxOpenConnections(1);
  auto held = database.begin();
  ASSERT_TRUE(held.has_value()) << held.error().text();

  std::atomic<bool> done = false;
  std::string outcome;
  std::jthread waiter([&] {
    outcome = errorOf(database.exec("CREATE TABLE later(x)"));
    done = true;
  });
  // Gives the waiter time to reach the limit. A slow start of that thread can only hide a failure,
  // not cause one, as done is false until its statement has run.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "ran beside the held connection";
  EXPECT_EQ(database.stats().open, 1);
  ASSERT_TRUE(held->commit().has_value());
  // The join makes outcome readable here: it is a plain string written by the other thread.
  waiter.join();
  EXPECT_EQ(outcome, "no error");
  EXPECT_EQ(database.stats().open, 1);
}

TEST(Database, IdleLimitClosesWhatItCannotKeep) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  struct Case {
    int maxIdle;
    int open;  // after one statement
  };
  // The limit is a ceiling and not a target: with 0 the connection closes after its statement,
  // while with 3 one statement still leaves just one connection.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 1}}) {
    database.setMaxIdleConnections(c.maxIdle);
    ASSERT_TRUE(database.exec("SELECT 1").has_value());
    EXPECT_EQ(database.stats().open, c.open) << c.maxIdle;
    EXPECT_EQ(database.stats().idle, c.open) << c.maxIdle;
  }
  // Lowering the open limit lowers the idle one.
  auto a = database.begin();
  auto b = database.begin();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(database.stats().open, 2);
  // Set while both connections are lent out. Neither is cut off, so both commits succeed, and the
  // surplus one closes on its return.
  database.setMaxOpenConnections(1);
  EXPECT_TRUE(a->commit() && b->commit());
  EXPECT_EQ(database.stats().open, 1);
}

TEST(Database, TransactionsCommitOrRollBack) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  ASSERT_TRUE(database.exec("CREATE TABLE t(x)").has_value());
  {
    auto kept = database.begin();
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(kept->exec("INSERT INTO t VALUES(1)").has_value());
    EXPECT_TRUE(kept->commit().has_value());
    // A finished transaction refuses further use with an error of its own, for commit and exec
    // alike.
    EXPECT_EQ(errorOf(kept->commit()), "transaction has already been committed or rolled back");
    EXPECT_EQ(errorOf(kept->exec("SELECT 1")), "transaction has already been committed or rolled back");
  }
  {
    auto undone = database.begin();
    ASSERT_TRUE(undone.has_value());
    ASSERT_TRUE(undone->exec("INSERT INTO t VALUES(2)").has_value());
    EXPECT_TRUE(undone->rollback().has_value());
  }
  {
    // Leaves its block with neither commit nor rollback, so the end of the object's life has to
    // undo row 3.
    auto dropped = database.begin();
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(dropped->exec("INSERT INTO t VALUES(3)").has_value());
  }
  auto rows = database.query("SELECT x FROM t");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<Row>{{"1"}}));
}

TEST(Database, ABeginRunAsAStatementStaysOnItsConnection) {
  TemporaryDirectory dir;
  Database database(dir.file("a.db"));
  ASSERT_TRUE(database.exec("CREATE TABLE t(x)").has_value());
  ASSERT_TRUE(database.exec("BEGIN; INSERT INTO t VALUES(1)").has_value());
  // The connection went back inside its transaction: it is closed, which
  // rolls the transaction back, rather than lent to the next statement.
  EXPECT_EQ(database.stats().open, 0);
  EXPECT_EQ(database.queryInt("SELECT COUNT(*) FROM t").value_or(-1), 0);
  // The write would meet a lock if the abandoned transaction were still open on another
  // connection.
  EXPECT_TRUE(database.exec("INSERT INTO t VALUES(2)").has_value());
}

TEST(Database, TxlockChoosesWhatABeginLocks) {
  struct Case {
    std::string query;
    std::string write;  // outcome of a write beside the transaction
    std::string read;
  };
  // Deferred takes no lock until a statement needs one. Immediate reserves the write at once but
  // still lets readers in. Exclusive shuts out both in the rollback-journal mode that tableFile
  // leaves. The capitals in the last row check that the letter case of the value does not matter.
  const Case cases[] = {
      {"", "no error", "no error"},
      {"?_txlock=deferred", "no error", "no error"},
      {"?_txlock=immediate", std::string(lockedText), "no error"},
      {"?_txlock=EXCLUSIVE", std::string(lockedText), std::string(lockedText)},
  };
  for (const Case& c : cases) {
    TemporaryDirectory dir;
    std::string path = tableFile(dir);
    Database holder(path + c.query);
    // Opened without a query part, so it has no busy timeout and meets the lock at once.
    Database other(path);
    auto transaction = holder.begin();
    ASSERT_TRUE(transaction.has_value()) << transaction.error().text();
    EXPECT_EQ(errorOf(other.exec("INSERT INTO t VALUES(1)")), c.write) << c.query;
    EXPECT_EQ(errorOf(other.queryInt("SELECT COUNT(*) FROM t")), c.read) << c.query;
  }
}

TEST(Database, BeginOfAGivenKindOverridesTheTxlock) {
  struct Case {
    std::string query;
    TransactionLock kind;
    std::string write;  // outcome of a write beside the transaction
    std::string read;
  };
  // Each path setting differs in effect from the kind passed to begin, and the outcomes follow the
  // kind. In the second row, for example, an exclusive path with a deferred begin blocks nobody.
  const Case cases[] = {
      {"", TransactionLock::immediate, std::string(lockedText), "no error"},
      {"?_txlock=exclusive", TransactionLock::deferred, "no error", "no error"},
      {"?_txlock=exclusive", TransactionLock::immediate, std::string(lockedText), "no error"},
      {"?_txlock=deferred", TransactionLock::exclusive, std::string(lockedText), std::string(lockedText)},
  };
  for (const Case& c : cases) {
    TemporaryDirectory dir;
    std::string path = tableFile(dir);
    Database holder(path + c.query);
    Database other(path);
    auto transaction = holder.begin(c.kind);
    ASSERT_TRUE(transaction.has_value()) << transaction.error().text();
    EXPECT_EQ(errorOf(other.exec("INSERT INTO t VALUES(1)")), c.write) << c.query;
    EXPECT_EQ(errorOf(other.queryInt("SELECT COUNT(*) FROM t")), c.read) << c.query;
  }
}

TEST(Database, LockedStatementFailsAtOnceWithoutBusyTimeout) {
  TemporaryDirectory dir;
  std::string path = tableFile(dir);
  Database holder(path + "?_txlock=exclusive");
  auto lock = holder.begin();
  ASSERT_TRUE(lock.has_value());
  Database database(path);
  EXPECT_EQ(errorOf(database.queryInt("SELECT COUNT(*) FROM t")), lockedText);
}

TEST(Database, BusyTimeoutInThePathWaitsForTheLock) {
  TemporaryDirectory dir;
  std::string path = tableFile(dir);
  Database holder(path + "?_txlock=exclusive");
  auto lock = holder.begin();
  ASSERT_TRUE(lock.has_value());

  // Released while the statement waits: the statement then succeeds.
  constexpr auto held = 300ms;
  // The timeout of 20000 ms is far above the 300 ms the lock is held, so a slow machine does not
  // turn the wait into a failure.
  Database patient(path + "?_pragma=busy_timeout(20000)");
  // Opens the connection ahead of the clock, so that the time measured belongs to the statement.
  ASSERT_TRUE(patient.ping().has_value());
  // Taken before the releasing thread starts, so the measured span includes its whole sleep.
  auto start = std::chrono::steady_clock::now();
  std::jthread releaser([&] {
    std::this_thread::sleep_for(held);
    (void)lock->rollback();
  });
  EXPECT_EQ(errorOf(patient.exec("INSERT INTO t VALUES(1)")), "no error");
  EXPECT_GE(std::chrono::steady_clock::now() - start, held - 50ms);
  // The insert may succeed before rollback has returned in the other thread; the join makes sure
  // that lock and holder are no longer in use there before the next begin.
  releaser.join();

  // Never released: the statement gives up after its time-out.
  auto again = holder.begin();
  ASSERT_TRUE(again.has_value());
  Database brief(path + "?_pragma=busy_timeout(200)");
  ASSERT_TRUE(brief.ping().has_value());
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(brief.queryInt("SELECT COUNT(*) FROM t")), lockedText);
  // Only a lower bound is checked, a little under the 200 ms timeout: it proves that the statement
  // waited, while an upper bound would depend on the machine's load.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(Database, ParameterErrorsShowAtTheFirstStatement) {
  TemporaryDirectory dir;
  std::string path = dir.file("a.db");
  struct Case {
    std::string query;
    std::string text;
  };
  const Case cases[] = {
      {"?_txlock=bogus", "unknown _txlock \"bogus\""},
      {"?vfs=nosuch", "SQL logic error: no such vfs: nosuch (1)"},
      {"?_pragma=foo+bar", "SQL logic error: near \"bar\": syntax error (1)"},
      {"?_pragma=user_version(1)&_pragma=table_info(", "SQL logic error: incomplete input (1)"},
  };
  for (const Case& c : cases) {
    Database database(path + c.query);
    EXPECT_EQ(database.stats().open, 0);
    EXPECT_EQ(errorOf(database.exec("SELECT 1")), c.text) << c.query;
    // A second call through ping gives the same text, so the failure is neither forgotten nor
    // replaced after the first report.
    EXPECT_EQ(errorOf(database.ping()), c.text) << c.query;
    EXPECT_EQ(database.stats().open, 0) << c.query;
  }
}

TEST(Database, APragmaValueRunsAsOneStatementOrNotAtAll) {
  TemporaryDirectory dir;
  std::string path = tableFile(dir);
  std::string outside = dir.file("outside.db");
  struct Case {
    std::string pragmas;  // the query part's _pragma values, escaped
    std::string error;    // "no error" when the open succeeds
  };
  // The first refused value as it reads once decoded, which is the form the error text quotes.
  const std::string attach = "busy_timeout(5000);ATTACH '" + outside + "' AS x;CREATE TABLE x.t(a)";
  // Refused values have something after the ";" that is not blank or a comment. A closing ";"
  // alone, one followed by a note, and a trailing block comment still count as one statement.
  const Case cases[] = {
      {"busy_timeout(5000)%3BATTACH%20'" + outside + "'%20AS%20x%3BCREATE%20TABLE%20x.t(a)",
       "_pragma \"" + attach + "\" holds more than one statement"},
      {"user_version(3)%3BDROP%20TABLE%20t", "_pragma \"user_version(3);DROP TABLE t\" holds more than one statement"},
      // What follows is no statement even unprepared: refused all the same.
      {"user_version(3)%3Bnonsense", "_pragma \"user_version(3);nonsense\" holds more than one statement"},
      {"user_version(3)%3B", "no error"},
      {"user_version(3)%3B%20--%20a%20note", "no error"},
      {"user_version(3)%20/*%20a%20note%20*/", "no error"},
  };
  for (const Case& c : cases) {
    Database database(path + "?_pragma=" + c.pragmas);
    EXPECT_EQ(errorOf(database.exec("SELECT 1")), c.error) << c.pragmas;
  }
  // Nothing of a refused value ran: no file made, no table dropped.
  EXPECT_FALSE(std::filesystem::exists(outside));
  Database plain(path);
  // Fails with "no such table" if the DROP in the second case had run.
  EXPECT_EQ(errorOf(plain.exec("SELECT x FROM t")), "no error");
}

TEST(Database, VfsParameterPicksTheVfs) {
  TemporaryDirectory dir;
  // unix-none takes no file locks: two exclusive transactions coexist.
  std::string path = tableFile(dir);
  Database first(path + "?vfs=unix-none&_txlock=exclusive");
  // Under the default VFS this second exclusive begin would be refused as locked, so its success
  // shows that the vfs parameter took effect.
  Database second(path + "?vfs=unix-none&_txlock=exclusive");
  auto a = first.begin();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  auto b = second.begin();
  EXPECT_TRUE(b.has_value()) << b.error().text();
}

TEST(Database, CloseEndsTheHandle) {
  TemporaryDirectory dir;
  std::string path = dir.file("a.db");
  Database database(path);
  ASSERT_TRUE(database.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)").has_value());
  auto held = database.begin();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));

  EXPECT_TRUE(database.close().has_value());
  // Closing again is no error.
  EXPECT_TRUE(database.close().has_value());
  EXPECT_EQ(errorOf(database.exec("SELECT 1")), "database handle is closed");
  EXPECT_EQ(errorOf(database.begin()), "database handle is closed");
  // The connection in use works on until it comes back, then closes; the
  // last close takes the log and the shared-memory file with it.
  EXPECT_TRUE(held->exec("INSERT INTO t VALUES(1)").has_value());
  EXPECT_TRUE(held->commit().has_value());
  EXPECT_EQ(database.stats().open, 0);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));

  Database moved(path);
  Database target = std::move(moved);
  // A moved-from handle is used on purpose: it must answer like a closed one.
  EXPECT_EQ(errorOf(moved.exec("SELECT 1")), "database handle is closed");
  // The row was inserted and committed after close(), so reading 1 shows that the held
  // transaction's work reached the file.
  EXPECT_EQ(target.queryInt("SELECT COUNT(*) FROM t").value_or(-1), 1);
}

}  // namespace
}  // namespace vantorel::sqlite
