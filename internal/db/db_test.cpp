/*
 * Opens real SQLite files in temporary directories and checks the handle or error text, the log
 * lines and what remains on disk. The tests first bring a file into some state (absent, foreign,
 * partial or locked), often through a plain sqlite::Database whose block ends, and closes it,
 * before Open runs. openLogged captures standard error around the call, which shows whether a
 * migration started and whether it finished. Opening the same path again then shows what the
 * earlier attempt committed or rolled back.
 */
#include "internal/db/db.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/split_lines.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::db {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<sqlite::Row>;

constexpr std::string_view lockedText = "database is locked (5) (SQLITE_BUSY)";

// The process log lines that Open wrote, without their time prefix.
std::vector<std::string> messages(const std::string& log) {
  // The prefix is cut by length, 20 bytes. A line with nothing after it is kept whole behind
  // "short: ", so the comparison fails with readable text; substr would throw on a line under 20
  // bytes.
  std::vector<std::string> result;
  for (const std::string& line : testing::splitLines(log)) {
    result.push_back(line.size() > 20 ? line.substr(20) : "short: " + line);
  }
  return result;
}

// Owns the open handle: the database stays open until this goes out of scope or result is closed.
struct Opened {
  std::expected<DB, errors::Error> result;
  std::vector<std::string> log;
};

// Googletest allows one capture of standard error at a time, so calls to this must not overlap.
Opened openLogged(const std::string& path) {
  ::testing::internal::CaptureStderr();
  auto result = Open(path);
  return Opened{std::move(result), messages(::testing::internal::GetCapturedStderr())};
}

TEST(DirectoryPart, IsTheCleanedTextBeforeTheLastSlash) {
  struct Case {
    std::string path;
    std::string directory;
  };
  // The text before the last slash is cleaned element by element. For "a/../../x/vantorel.db" the
  // first ".." removes "a", the second finds nothing to remove and stays, which gives "../x".
  // Under a root such a surplus ".." is dropped, so "/a/b/../../../c" becomes "/c". A path that
  // ends in a slash names that directory itself.
  const Case cases[] = {
      {"vantorel.db", "."},
      {"/vantorel.db", "/"},
      {"//vantorel.db", "/"},
      {"data/hub/vantorel.db", "data/hub"},
      {"data//hub/./vantorel.db", "data/hub"},
      {"./vantorel.db", "."},
      {"a/../b/vantorel.db", "b"},
      {"a/../vantorel.db", "."},
      {"../vantorel.db", ".."},
      {"a/../../x/vantorel.db", "../x"},
      {"/../vantorel.db", "/"},
      {"/a/b/../../../c/vantorel.db", "/c"},
      {"data/hub/", "data/hub"},
      {"data/hub//", "data/hub"},
      // Neither a URI prefix nor a query part is removed first.
      {"file:data/vantorel.db?mode=ro", "file:data"},
      {"vantorel.db?_pragma=a/b", "vantorel.db?_pragma=a"},
      {":memory:", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directoryPart(c.path), c.directory) << c.path;
  }
}

TEST(Open, NewFileIsMigratedOnceAndLogged) {
  testing::TemporaryDirectory dir;
  std::string path = dir.file("vantorel.db");
  Opened first = openLogged(path);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().text();
  EXPECT_EQ(first.log, (std::vector<std::string>{"Running migrations for " + path + "...", "Migrations complete"}));
  // Foreign keys hold on the handle that Open returns.
  EXPECT_EQ(first.result->exec("INSERT INTO status_logs (camera_id) VALUES ('ghost')").error().text(),
            "constraint failed: FOREIGN KEY constraint failed (787)");
  (void)first.result->close();
  // SQLite removes both files when the last connection closes cleanly, hence the explicit close
  // before this check: first is still in scope.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));

  Opened second = openLogged(path);
  ASSERT_TRUE(second.result.has_value()) << second.result.error().text();
  // The second open counts four tables, so it logs nothing and does not run the script.
  EXPECT_TRUE(second.log.empty());
  // The three seeded rows, neither doubled nor lost.
  EXPECT_EQ(second.result->queryInt("SELECT COUNT(*) FROM settings").value_or(-1), 3);
}

TEST(Open, CreatesMissingDirectoriesWithTheModeLessTheMask) {
  // 022 alone would not tell 0755 from 0777, since both come out as 0755; mask 0 does.
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0}}) {
    testing::TemporaryDirectory dir;
    // The mask belongs to the whole process, so it is put back right after Open, before an
    // assertion can leave the test.
    mode_t saved = ::umask(mask);
    auto opened = Open(dir.file("data/hub/vantorel.db"));
    ::umask(saved);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    for (std::string directory : {"data", "data/hub"}) {
      struct stat status;
      ASSERT_EQ(::stat(dir.file(directory).c_str(), &status), 0) << directory;
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      // The mask clears bits from 0755: 027 leaves 0750 and 077 leaves 0700.
      EXPECT_EQ(status.st_mode & 07777, 0755 & ~mask) << directory << " with mask " << mask;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("data/hub/vantorel.db")));
  }
}

TEST(Open, ExistingDirectoryIsLeftAsItIs) {
  testing::TemporaryDirectory dir;
  std::filesystem::create_directory(dir.file("data"));
  ::chmod(dir.file("data").c_str(), 0700);
  ASSERT_TRUE(Open(dir.file("data/vantorel.db")).has_value());
  struct stat status;
  ASSERT_EQ(::stat(dir.file("data").c_str(), &status), 0);
  // 0700 differs from the 0755 that a newly made directory would get here, so a changed mode would
  // show.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(Open, FailuresGiveTheStepsErrorUnchanged) {
  testing::TemporaryDirectory dir;
  // The obstacles: a regular file where a directory is needed, 4096 bytes that are no SQLite
  // header, a directory in the place of the database file, and a name longer than the 255 bytes
  // that common file systems allow.
  std::ofstream(dir.file("f")) << "a regular file";
  std::ofstream(dir.file("text.db")) << std::string(4096, 'x');
  std::filesystem::create_directory(dir.file("adir"));
  const std::string longName(300, 'd');
  struct Case {
    std::string path;
    std::string text;
  };
  // For "f/sub/vantorel.db" the error names "f", not "f/sub", because the parent is tried first
  // and is the one that is no directory. "adir" and "adir/" both get past the directory step and
  // fail when SQLite opens them. The p.db rows are refused while the path's parameters are read;
  // the q.db rows carry errors that come from SQLite itself.
  const Case cases[] = {
      {dir.file("f/vantorel.db"), "mkdir " + dir.file("f") + ": not a directory"},
      {dir.file("f/sub/vantorel.db"), "mkdir " + dir.file("f") + ": not a directory"},
      {dir.file(longName + "/vantorel.db"), "mkdir " + dir.file(longName) + ": file name too long"},
      {dir.file("adir"), "unable to open database file (14)"},
      {dir.file("adir/"), "unable to open database file (14)"},
      {dir.file("text.db"), "file is not a database (26)"},
      {dir.file("p.db?_txlock=bogus"), "unknown _txlock \"bogus\""},
      {dir.file("p.db?vfs=a&vfs=b"), "conflicting vfs query parameters: [a b]"},
      {dir.file("q.db?vfs=nosuch"), "SQL logic error: no such vfs: nosuch (1)"},
      {dir.file("q.db?_pragma=foo+bar"), "SQL logic error: near \"bar\": syntax error (1)"},
      {dir.file("p.db?_time_format=iso"), "unknown _time_format \"iso\""},
      {dir.file("p.db?_time_integer_format=days"), "unknown _time_integer_format \"days\""},
      {dir.file("p.db?_timezone=Mars/Olympus"),
       "unknown _timezone \"Mars/Olympus\": open /usr/share/zoneinfo/Mars/Olympus: no such file or directory"},
      {dir.file("p.db?_inttotime=yes"),
       "unknown _inttotime \"yes\", must be 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False"},
      {dir.file("p.db?_texttotime=no"),
       "unknown _texttotime \"no\", must be 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False"},
      {dir.file("p.db?_txlock=%zz"), "invalid database path query: bad percent escape \"%zz\""},
  };
  for (const Case& c : cases) {
    Opened opened = openLogged(c.path);
    ASSERT_FALSE(opened.result.has_value()) << c.path;
    EXPECT_EQ(opened.result.error().text(), c.text) << c.path;
    // These failures come before the count of tables has led to a migration, so not even the
    // "Running migrations" line is written.
    EXPECT_TRUE(opened.log.empty()) << c.path;
  }
  // The bad parameters fail before any file is made.
  EXPECT_FALSE(std::filesystem::exists(dir.file("p.db")));
}

TEST(Open, UnwritableDirectoryFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  testing::TemporaryDirectory dir;
  std::filesystem::create_directory(dir.file("locked"));
  ::chmod(dir.file("locked").c_str(), 0555);
  // Two different steps can hit the read-only directory. Here makeDirectories finds "locked" in
  // place and fails to create "sub" in it; in the second call the directory exists and SQLite
  // fails to create the file.
  auto below = Open(dir.file("locked/sub/vantorel.db"));
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().text(), "mkdir " + dir.file("locked/sub") + ": permission denied");
  auto inside = Open(dir.file("locked/vantorel.db"));
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().text(), "unable to open database file (14)");
}

TEST(Open, LockHeldElsewhereFailsAtOnceUnlessThePathWaits) {
  testing::TemporaryDirectory dir;
  std::string path = dir.file("locked.db");
  // With _txlock=exclusive the plain begin below takes the exclusive lock at once. The file is not
  // in write-ahead mode, so that lock shuts out readers too, and Open already fails before it can
  // count tables.
  sqlite::Database holder(path + "?_txlock=exclusive");
  ASSERT_TRUE(holder.exec("CREATE TABLE other(x)").has_value());
  auto lock = holder.begin();
  ASSERT_TRUE(lock.has_value());

  Opened opened = openLogged(path);
  ASSERT_FALSE(opened.result.has_value());
  EXPECT_EQ(opened.result.error().text(), lockedText);
  EXPECT_TRUE(opened.log.empty());

  // Declared after lock, so its destructor joins the thread before lock is destroyed, also when an
  // assertion leaves the test early.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(300ms);
    (void)lock->rollback();
  });
  // The timeout is an upper bound of 20 seconds; the open goes on soon after the lock is released
  // at about 300 ms.
  Opened patient = openLogged(path + "?_pragma=busy_timeout(20000)");
  ASSERT_TRUE(patient.result.has_value()) << patient.result.error().text();
  // The table "other" is none of the four, so the file counts as empty and both migration lines
  // appear.
  EXPECT_EQ(patient.log.size(), 2u);
}

// Two first starts on one file: the second counts no tables while the first
// migrates, waits at its BEGIN for the first's lock, and then finds the
// schema in place instead of failing on the seed.
TEST(Open, FirstStartThatWaitsForAnotherFindsTheSchemaInPlace) {
  testing::TemporaryDirectory dir;
  std::string path = dir.file("shared.db");
  sqlite::Database first(path);
  // Write-ahead mode lets the second open read the last committed state, which has no tables,
  // while this handle holds the write lock.
  ASSERT_TRUE(first.exec("PRAGMA journal_mode=WAL").has_value());
  auto migrating = first.begin(sqlite::TransactionLock::immediate);
  ASSERT_TRUE(migrating.has_value());
  // Does by hand what Open does on an empty file, so that the transaction can be held open for as
  // long as the test needs.
  for (const std::string& statement : splitSQL(migration001)) {
    ASSERT_TRUE(migrating->exec(stripWhitespace(removeLineComments(statement))).has_value());
  }

  // The delay is the time the second open has for its count. That count must come before the
  // commit, or it would find four tables and log nothing.
  std::jthread committer([&] {
    std::this_thread::sleep_for(300ms);
    (void)migrating->commit();
  });
  std::string waiting = path + "?_pragma=busy_timeout(20000)";
  Opened second = openLogged(waiting);
  ASSERT_TRUE(second.result.has_value()) << second.result.error().text();
  // Both lines appear although the script did not run again: they frame the attempt, and the
  // recount inside the transaction writes nothing. The path is logged as given, with its query
  // part.
  EXPECT_EQ(second.log, (std::vector<std::string>{"Running migrations for " + waiting + "...", "Migrations complete"}));
  EXPECT_EQ(second.result->queryInt("SELECT COUNT(*) FROM settings").value_or(-1), 3);
}

TEST(Open, DatabaseWithTheFourTablesIsNeverMigrated) {
  testing::TemporaryDirectory dir;
  std::string path = dir.file("foreign.db");
  {
    // The block closes this handle before Open is called on the same file.
    sqlite::Database database(path);
    ASSERT_TRUE(database
                    .exec("CREATE TABLE cameras(x); CREATE TABLE status_logs(x);"
                          "CREATE TABLE recording_events(x); CREATE TABLE settings(x)")
                    .has_value());
  }
  Opened opened = openLogged(path);
  ASSERT_TRUE(opened.result.has_value()) << opened.result.error().text();
  EXPECT_TRUE(opened.log.empty());
  // The script creates indexes and these bare tables have none, so a count of 0 shows that none of
  // it ran.
  EXPECT_EQ(opened.result->queryInt("SELECT COUNT(*) FROM sqlite_master WHERE type='index'").value_or(-1), 0);
}

TEST(Open, NamesCountOnlyAsTablesAndInTheirCase) {
  testing::TemporaryDirectory dir;
  std::string path = dir.file("views.db");
  {
    sqlite::Database database(path);
    // The query compares names byte by byte, so "CAMERAS" does not count, and settings is a view,
    // not a table.
    ASSERT_TRUE(database
                    .exec("CREATE TABLE CAMERAS(x); CREATE TABLE status_logs(x); CREATE TABLE recording_events(x);"
                          "CREATE VIEW settings AS SELECT 1")
                    .has_value());
  }
  // Two of the four count: the script runs, and fails on the shape that it
  // finds under the name cameras, which SQLite compares without case.
  Opened opened = openLogged(path);
  ASSERT_FALSE(opened.result.has_value());
  // The completion line is missing because it is written only after the whole script has
  // succeeded.
  EXPECT_EQ(opened.log, (std::vector<std::string>{"Running migrations for " + path + "..."}));
  EXPECT_EQ(opened.result.error().text(), "SQL logic error: no such column: mac_address (1)");
}

TEST(Open, FailedSeedOnAPartialSchemaLeavesTheNextStartClean) {
  testing::TemporaryDirectory dir;
  std::string path = dir.file("partial.db");
  ASSERT_TRUE(Open(path).has_value());
  {
    sqlite::Database database(path);
    // Three of the four tables are left, so the next open runs the script statement by statement,
    // without a transaction around it.
    ASSERT_TRUE(database.exec("DROP TABLE recording_events").has_value());
  }
  Opened failed = openLogged(path);
  ASSERT_FALSE(failed.result.has_value());
  // The seed meets the rows of the first open. By then recording_events has been created again and
  // committed by itself.
  EXPECT_EQ(failed.result.error().text(), "constraint failed: UNIQUE constraint failed: settings.key (1555)");
  EXPECT_EQ(failed.log, (std::vector<std::string>{"Running migrations for " + path + "..."}));
  // Closed on the way out: nothing keeps the log files.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));

  Opened next = openLogged(path);
  ASSERT_TRUE(next.result.has_value()) << next.result.error().text();
  // All four tables are back, so this open has nothing to migrate.
  EXPECT_TRUE(next.log.empty());
  EXPECT_EQ(next.result->queryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'recording_events'").value_or(-1),
            1);
  EXPECT_EQ(next.result->queryInt("SELECT COUNT(*) FROM settings").value_or(-1), 3);
}

// A file that holds none of the four tables takes the whole script or none
// of it. Here the seed fails at the end, on a view that holds the name
// settings (views do not count, and CREATE TABLE IF NOT EXISTS skips the
// name): the three tables and indexes made before it go as well.
TEST(Open, FailedScriptOnAFileWithoutTheTablesLeavesNoneOfIt) {
  testing::TemporaryDirectory dir;
  std::string path = dir.file("foreign.db");
  {
    sqlite::Database database(path);
    // A view is not counted, so the file holds 0 of the four tables and takes the path with a
    // single transaction.
    ASSERT_TRUE(database.exec("CREATE VIEW settings AS SELECT 1 AS key, 2 AS value").has_value());
  }
  Opened failed = openLogged(path);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().text(), "SQL logic error: cannot modify settings because it is a view (1)");
  EXPECT_EQ(failed.log, (std::vector<std::string>{"Running migrations for " + path + "..."}));
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  {
    sqlite::Database database(path);
    // Anything the script had left behind would be listed here beside the view.
    EXPECT_EQ(database.queryInt("SELECT COUNT(*) FROM sqlite_master WHERE name <> 'settings'").value_or(-1), 0);
    ASSERT_TRUE(database.exec("DROP VIEW settings").has_value());
  }

  Opened next = openLogged(path);
  ASSERT_TRUE(next.result.has_value()) << next.result.error().text();
  // With the view gone the count is still 0, so the whole script runs again from its start.
  EXPECT_EQ(next.log, (std::vector<std::string>{"Running migrations for " + path + "...", "Migrations complete"}));
  EXPECT_EQ(next.result->queryInt("SELECT COUNT(*) FROM settings").value_or(-1), 3);
}

// A file that holds some of the tables still runs the script statement by
// statement: what ran before the failure stays.
TEST(Open, FailedScriptOnAPartialFileKeepsWhatRanBeforeTheFailure) {
  testing::TemporaryDirectory dir;
  std::string path = dir.file("partial.db");
  {
    sqlite::Database database(path);
    // One table counts, which selects the run without a transaction. It has only an id column, so
    // the index on camera_id fails before the script gets as far as the view.
    ASSERT_TRUE(database
                    .exec("CREATE TABLE recording_events(id INTEGER PRIMARY KEY);"
                          "CREATE VIEW settings AS SELECT 1 AS key, 2 AS value")
                    .has_value());
  }
  Opened failed = openLogged(path);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().text(), "SQL logic error: no such column: camera_id (1)");
  // Made before the index of recording_events failed, and kept.
  sqlite::Database database(path);
  // Two tables and their two indexes, each committed as its own statement.
  EXPECT_EQ(database
                .queryInt("SELECT COUNT(*) FROM sqlite_master WHERE name IN"
                          " ('cameras', 'idx_cameras_mac', 'status_logs', 'idx_status_logs_camera_time')")
                .value_or(-1),
            4);
}

TEST(Open, MovedHandleStaysUsable) {
  testing::TemporaryDirectory dir;
  auto opened = Open(dir.file("moved.db"));
  ASSERT_TRUE(opened.has_value());
  // This moves the DB out of the expected, which still holds a value afterwards, so calling
  // through opened below is allowed and reaches the moved-from handle.
  DB moved = std::move(*opened);
  EXPECT_EQ(moved.queryInt("SELECT COUNT(*) FROM settings").value_or(-1), 3);
  auto left = opened->queryInt("SELECT 1");
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().text(), "database handle is closed");
  EXPECT_TRUE(moved.ping().has_value());
}

}  // namespace
}  // namespace vantorel::db
