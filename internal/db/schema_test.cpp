/*
 * Tests the schema script as text and as the database it makes. The Migration001 tests cut
 * migration001 into statements and lines and compare its form and layout. The SchemaTest cases
 * start from a new file set up by Open and compare rows, counts and SQLite's exact error texts, so
 * they depend on the connection's settings as well as on the script. Two tests call migrate
 * directly, one to repeat the script on a migrated file, the other to run it where a table name is
 * taken.
 */
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db.hpp"
#include "tests/support/split_lines.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::db {
namespace {

using Rows = std::vector<sqlite::Row>;

// The number is SQLite's extended result code, with the constraint code 19 in the low byte and the
// kind above it: 3 * 256 + 19 = 787.
constexpr std::string_view foreignKeyText = "constraint failed: FOREIGN KEY constraint failed (787)";
// SQLite words a repeated primary key as UNIQUE too. The code tells them apart: 6 * 256 + 19 =
// 1555 for a primary key, 8 * 256 + 19 = 2067 for a UNIQUE column.
constexpr std::string_view seedConflictText = "constraint failed: UNIQUE constraint failed: settings.key (1555)";

using testing::splitLines;

TEST(Migration001, IsPlainTextInTheRunnersForm) {
  for (char c : migration001) {
    // Where char is signed, a byte from 0x80 up is negative and fails the lower bound; where it is
    // unsigned, it fails the upper one. Tabs and carriage returns fail too.
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << static_cast<int>(c);
  }
  EXPECT_TRUE(migration001.ends_with(");\n"));
  // The comments are still in the text here. Four tables, three indexes and the seed make up the
  // eight statements.
  std::vector<std::string> statements = splitSQL(migration001);
  // Eight statements and the line feed after the last.
  ASSERT_EQ(statements.size(), 9u);
  EXPECT_EQ(statements.back(), "\n");
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    // Each ends at the end of its last line, and no comment hides a quote
    // or a semicolon from the runner.
    EXPECT_NE(statements[i].back(), '\n') << statements[i];
    for (const std::string& line : splitLines(statements[i])) {
      // The splitter would take an apostrophe in a comment for an opening quote and run on past
      // the next semicolon, joining two statements. Only lines that begin with the dashes are
      // looked at, not a comment after code.
      if (line.starts_with("--")) {
        EXPECT_EQ(line.find_first_of("'\"`;"), std::string::npos) << line;
      }
    }
  }
  std::vector<std::string> lines = splitLines(migration001);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "-- Vantorel Database Schema (SQLite)");
  EXPECT_EQ(lines[1], "-- Migration: 001_create_tables");
  EXPECT_EQ(lines[2], "");
}

TEST(Migration001, LaysOutEachStatementLineByLine) {
  std::vector<std::string> lines = splitLines(migration001);
  // Each CREATE TABLE: a comment before it, its columns indented by four
  // blanks with their types in one column, an empty line after it.
  const std::regex tableStart(R"(CREATE TABLE IF NOT EXISTS (\w+) \()");
  // Group 2 is the gap and group 3 the type, whose position must agree from line to line:
  // camera_id puts TEXT at 4 + 9 + 5 = 18, friendly_name at 4 + 13 + 1 = 18.
  const std::regex column(R"(    (\w+)( +)(TEXT|INTEGER|DATETIME|REAL)(.*))");
  std::vector<std::string> tables;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch start;
    if (!std::regex_match(lines[i], start, tableStart)) continue;
    tables.push_back(start[1]);
    EXPECT_TRUE(i > 0 && lines[i - 1].starts_with("-- ")) << lines[i];
    // 0 stands for no column seen yet; a match cannot give it, as blanks and a name come before
    // the type.
    std::size_t typeColumn = 0;
    std::size_t narrowestGap = 99;
    std::size_t k = i + 1;
    // Stops at the closing line or the end of the script; the ASSERT_LT after the loop catches a
    // table that is not closed or has nothing after it.
    for (; k < lines.size() && lines[k] != ");"; ++k) {
      std::smatch definition;
      ASSERT_TRUE(std::regex_match(lines[k], definition, column)) << lines[k];
      std::size_t at = static_cast<std::size_t>(definition.position(3));
      if (typeColumn == 0) typeColumn = at;
      EXPECT_EQ(at, typeColumn) << lines[k];
      narrowestGap = std::min(narrowestGap, static_cast<std::size_t>(definition.length(2)));
      bool last = k + 1 < lines.size() && lines[k + 1] == ");";
      EXPECT_EQ(lines[k].ends_with(","), !last) << lines[k];
    }
    // A gap of 1 after the longest name means the types stand no farther right than they must.
    EXPECT_EQ(narrowestGap, 1u) << start[1];
    ASSERT_LT(k + 1, lines.size());
    EXPECT_EQ(lines[k + 1], "") << start[1];
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"cameras", "status_logs", "recording_events", "settings"}));

  // A line that is not found gives lines.size(), which fails the size checks below before it can
  // serve as an index.
  auto at = [&](std::string_view line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  };
  std::size_t cameras = at("CREATE INDEX IF NOT EXISTS idx_cameras_mac ON cameras(mac_address);");
  ASSERT_LT(cameras + 1, lines.size());
  EXPECT_EQ(lines[cameras + 1], "");
  for (auto [first, second] : {std::pair{"CREATE INDEX IF NOT EXISTS idx_status_logs_camera_time",
                                         "    ON status_logs(camera_id, recorded_at DESC);"},
                               std::pair{"CREATE INDEX IF NOT EXISTS idx_recording_events_camera_time",
                                         "    ON recording_events(camera_id, started_at DESC);"}}) {
    std::size_t index = at(first);
    ASSERT_LT(index + 2, lines.size()) << first;
    EXPECT_EQ(lines[index + 1], second);
    EXPECT_EQ(lines[index + 2], "");
  }
  std::size_t seed = at("-- Seed: default poll interval and thresholds");
  // The seed comment and the four lines of the INSERT must be the last five of the script.
  ASSERT_EQ(seed + 5, lines.size());
  EXPECT_EQ(lines[seed + 1], "INSERT INTO settings (key, value) VALUES");
  EXPECT_EQ(lines[seed + 2], "    ('poll_interval_sec', '30'),");
  EXPECT_EQ(lines[seed + 3], "    ('low_battery_threshold', '15'),");
  EXPECT_EQ(lines[seed + 4], "    ('low_storage_alert_sec', '300');");
}

// The member order matters: path's initializer uses dir, and database comes last so that it is
// destroyed first, while dir still exists. It is optional because SetUp fills it and one test
// closes it early.
class SchemaTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the helpers do not reach into an
  // empty optional.
  void SetUp() override {
    auto opened = Open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    database.emplace(std::move(*opened));
  }

  Rows rows(std::string_view sql) {
    auto result = database->query(sql);
    EXPECT_TRUE(result.has_value()) << sql << ": " << result.error().text();
    return result.value_or(Rows{});
  }
  // Success becomes a text too, so one comparison serves statements that must pass and those that
  // must fail.
  std::string run(std::string_view sql) {
    auto ran = database->exec(sql);
    return ran ? "no error" : ran.error().text();
  }
  std::int64_t integer(std::string_view sql) {
    auto value = database->queryInt(sql);
    EXPECT_TRUE(value.has_value()) << sql << ": " << value.error().text();
    return value.value_or(-1);
  }

  testing::TemporaryDirectory dir;
  std::string path = dir.file("vantorel.db");
  std::optional<DB> database;
};

// SQLite adds the sqlite_ entries itself: an automatic index for each text primary key and UNIQUE
// column, and sqlite_sequence for AUTOINCREMENT. An INTEGER PRIMARY KEY is the rowid and needs no
// index, so status_logs and recording_events have no automatic one.
TEST_F(SchemaTest, NewFileHoldsTheTablesIndexesAndNothingElse) {
  EXPECT_EQ(rows("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name"),
            (Rows{
                {"index", "idx_cameras_mac", "cameras"},
                {"index", "idx_recording_events_camera_time", "recording_events"},
                {"index", "idx_status_logs_camera_time", "status_logs"},
                {"index", "sqlite_autoindex_cameras_1", "cameras"},
                {"index", "sqlite_autoindex_cameras_2", "cameras"},
                {"index", "sqlite_autoindex_settings_1", "settings"},
                {"table", "cameras", "cameras"},
                {"table", "recording_events", "recording_events"},
                {"table", "settings", "settings"},
                {"table", "sqlite_sequence", "sqlite_sequence"},
                {"table", "status_logs", "status_logs"},
            }));
  // The automatic indexes: the keys of cameras and settings, and the
  // unique MAC address beside the plain index on it.
  EXPECT_EQ(rows("SELECT il.name, il.\"unique\", ii.name FROM sqlite_master m, pragma_index_list(m.name) il,"
                 " pragma_index_info(il.name) ii WHERE m.type = 'table' ORDER BY il.name"),
            (Rows{
                {"idx_cameras_mac", "0", "mac_address"},
                {"idx_recording_events_camera_time", "0", "camera_id"},
                {"idx_recording_events_camera_time", "0", "started_at"},
                {"idx_status_logs_camera_time", "0", "camera_id"},
                {"idx_status_logs_camera_time", "0", "recorded_at"},
                {"sqlite_autoindex_cameras_1", "1", "camera_id"},
                {"sqlite_autoindex_cameras_2", "1", "mac_address"},
                {"sqlite_autoindex_settings_1", "1", "key"},
            }));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sqlite_sequence"), 0);
}

// SQLite stores a CREATE statement as given, apart from IF NOT EXISTS, so text on one line shows
// that the whitespace was collapsed before SQLite saw it. Rowid order follows creation:
// sqlite_sequence appears with status_logs, the first table to use AUTOINCREMENT. Automatic
// indexes have no SQL and drop out.
TEST_F(SchemaTest, CatalogueHoldsEachDefinitionOnOneLine) {
  EXPECT_EQ(rows("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"),
            (Rows{
                {"cameras",
                 "CREATE TABLE cameras ( camera_id TEXT PRIMARY KEY, friendly_name TEXT NOT NULL, mac_address TEXT "
                 "UNIQUE, created_at DATETIME NOT NULL DEFAULT (datetime('now')), updated_at DATETIME NOT NULL "
                 "DEFAULT (datetime('now')) )"},
                {"idx_cameras_mac", "CREATE INDEX idx_cameras_mac ON cameras(mac_address)"},
                {"status_logs",
                 "CREATE TABLE status_logs ( id INTEGER PRIMARY KEY AUTOINCREMENT, camera_id TEXT NOT NULL "
                 "REFERENCES cameras(camera_id), recorded_at DATETIME NOT NULL DEFAULT (datetime('now')), "
                 "battery_pct INTEGER, video_remaining_sec INTEGER, recording_state INTEGER NOT NULL DEFAULT 0, "
                 "mode TEXT, resolution TEXT, fps INTEGER, online INTEGER NOT NULL DEFAULT 1, raw_battery_pct "
                 "REAL )"},
                {"sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
                {"idx_status_logs_camera_time",
                 "CREATE INDEX idx_status_logs_camera_time ON status_logs(camera_id, recorded_at DESC)"},
                {"recording_events",
                 "CREATE TABLE recording_events ( id INTEGER PRIMARY KEY AUTOINCREMENT, camera_id TEXT NOT NULL "
                 "REFERENCES cameras(camera_id), started_at DATETIME NOT NULL, stopped_at DATETIME, reason TEXT, "
                 "duration INTEGER )"},
                {"idx_recording_events_camera_time",
                 "CREATE INDEX idx_recording_events_camera_time ON recording_events(camera_id, started_at DESC)"},
                {"settings",
                 "CREATE TABLE settings ( key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at DATETIME NOT NULL "
                 "DEFAULT (datetime('now')) )"},
            }));
}

// SQLite holds 'now' fixed within one step of a statement, so the three rows of the single INSERT
// agree; separate inserts could straddle a second.
TEST_F(SchemaTest, SeedRowsShareOneUTCTime) {
  Rows seeds = rows("SELECT key, value, typeof(updated_at) FROM settings ORDER BY rowid");
  EXPECT_EQ(seeds, (Rows{{"poll_interval_sec", "30", "text"},
                         {"low_battery_threshold", "15", "text"},
                         {"low_storage_alert_sec", "300", "text"}}));
  Rows times = rows("SELECT DISTINCT updated_at FROM settings");
  ASSERT_EQ(times.size(), 1u);
  ASSERT_TRUE(times[0][0].has_value());
  // The fixed width matters to the BETWEEN that follows, which compares the times as text.
  EXPECT_TRUE(std::regex_match(*times[0][0], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << *times[0][0];
  // UTC, and taken while the test ran.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM settings"
                    " WHERE updated_at BETWEEN datetime('now', '-5 minutes') AND datetime('now')"),
            3);
}

TEST_F(SchemaTest, FileIsInWriteAheadLogMode) {
  database.reset();  // closed: the file alone must say it
  std::ifstream file(path, std::ios::binary);
  char header[20] = {};
  ASSERT_TRUE(file.read(header, sizeof header));
  // The file format's write and read versions: 2 for write-ahead logging.
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
  sqlite::Database plain(path);
  auto mode = plain.query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, (Rows{{"wal"}}));
}

// The inserts name only the columns that must be given. NULL comes back as nullopt and numbers as
// text, so recording_state reads "0" and online "1".
TEST_F(SchemaTest, StatusReportTakesItsDefaults) {
  ASSERT_EQ(run("INSERT INTO cameras (camera_id, friendly_name) VALUES ('cam1', 'Front')"), "no error");
  ASSERT_EQ(run("INSERT INTO status_logs (camera_id) VALUES ('cam1')"), "no error");
  EXPECT_EQ(rows("SELECT camera_id, battery_pct, video_remaining_sec, recording_state, mode, resolution, fps,"
                 " online, raw_battery_pct, typeof(recorded_at) FROM status_logs"),
            (Rows{{"cam1", std::nullopt, std::nullopt, "0", std::nullopt, std::nullopt, std::nullopt, "1",
                   std::nullopt, "text"}}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM status_logs"
                    " WHERE recorded_at BETWEEN datetime('now', '-5 minutes') AND datetime('now')"),
            1);
  EXPECT_EQ(rows("SELECT created_at = updated_at, typeof(created_at) FROM cameras"), (Rows{{"1", "text"}}));
}

TEST_F(SchemaTest, DeclarationsRefuseWhatTheyForbid) {
  // A status log will name cam1 and a recording event cam2, while nothing names cam3. Two NULL
  // addresses pass because UNIQUE treats NULLs as different.
  ASSERT_EQ(run("INSERT INTO cameras (camera_id, friendly_name, mac_address) VALUES"
                " ('cam1', 'Front', 'aa:bb'), ('cam2', 'Back', NULL), ('cam3', 'Side', NULL)"),
            "no error");
  ASSERT_EQ(run("INSERT INTO status_logs (camera_id) VALUES ('cam1')"), "no error");
  ASSERT_EQ(run("INSERT INTO recording_events (camera_id, started_at) VALUES ('cam2', '2024-03-09 07:05:00')"),
            "no error");
  struct Case {
    std::string sql;
    std::string outcome;
  };
  // The cases run in order on one database, and a refused one changes nothing. SQLite leaves
  // foreign keys off by default, so these refusals also show that Open's connection enforces them.
  // With no ON DELETE or ON UPDATE clause, deleting or renaming a camera in use fails instead of
  // carrying over to its rows.
  const Case cases[] = {
      {"INSERT INTO recording_events (camera_id) VALUES ('cam1')",
       "constraint failed: NOT NULL constraint failed: recording_events.started_at (1299)"},
      {"INSERT INTO status_logs (camera_id) VALUES ('ghost')", std::string(foreignKeyText)},
      {"INSERT INTO recording_events (camera_id, started_at) VALUES ('ghost', 'now')", std::string(foreignKeyText)},
      {"DELETE FROM cameras WHERE camera_id = 'cam1'", std::string(foreignKeyText)},
      {"DELETE FROM cameras WHERE camera_id = 'cam2'", std::string(foreignKeyText)},
      {"UPDATE cameras SET camera_id = 'renamed' WHERE camera_id = 'cam1'", std::string(foreignKeyText)},
      {"INSERT INTO status_logs (camera_id) VALUES (NULL)",
       "constraint failed: NOT NULL constraint failed: status_logs.camera_id (1299)"},
      {"INSERT INTO cameras (camera_id, friendly_name, mac_address) VALUES ('cam4', 'Top', 'aa:bb')",
       "constraint failed: UNIQUE constraint failed: cameras.mac_address (2067)"},
      {"INSERT INTO cameras (camera_id, friendly_name) VALUES ('cam1', 'Again')",
       "constraint failed: UNIQUE constraint failed: cameras.camera_id (1555)"},
      {"INSERT INTO cameras (camera_id) VALUES ('cam5')",
       "constraint failed: NOT NULL constraint failed: cameras.friendly_name (1299)"},
      {"INSERT INTO settings (key) VALUES ('k')", "constraint failed: NOT NULL constraint failed: settings.value (1299)"},
      // Text keys without NOT NULL take NULL, in more than one row.
      {"INSERT INTO cameras (camera_id, friendly_name) VALUES (NULL, 'a'), (NULL, 'b')", "no error"},
      {"INSERT INTO settings (key, value) VALUES (NULL, 'a'), (NULL, 'b')", "no error"},
      // A camera that nothing names can go.
      {"DELETE FROM cameras WHERE camera_id = 'cam3'", "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.sql), c.outcome) << c.sql;
  }
  // cam2 and cam3 began without an address, the two rows with NULL keys add two more, and cam3 is
  // deleted: 2 + 2 - 1 = 3.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM cameras WHERE mac_address IS NULL"), 3);
}

TEST_F(SchemaTest, AutoincrementNeverReusesNumbers) {
  ASSERT_EQ(run("INSERT INTO cameras (camera_id, friendly_name) VALUES ('cam1', 'Front')"), "no error");
  for (std::string table : {"status_logs", "recording_events"}) {
    // recording_events needs started_at as well; 'x' will do, as SQLite does not check that a
    // DATETIME holds a date.
    std::string insert = "INSERT INTO " + table + " (camera_id" +
                         (table == "status_logs" ? ") VALUES ('cam1')" : ", started_at) VALUES ('cam1', 'x')");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run(insert), "no error") << table;
    // Row 3 goes, and the next insert gets 4, since sqlite_sequence remembers the highest number
    // given. Without AUTOINCREMENT SQLite would take the highest id left plus one, which is 3
    // again.
    ASSERT_EQ(run("DELETE FROM " + table + " WHERE id = (SELECT MAX(id) FROM " + table + ")"), "no error");
    ASSERT_EQ(run(insert), "no error");
    EXPECT_EQ(rows("SELECT id FROM " + table + " ORDER BY id"), (Rows{{"1"}, {"2"}, {"4"}})) << table;
  }
  EXPECT_EQ(rows("SELECT name, seq FROM sqlite_sequence ORDER BY name"),
            (Rows{{"recording_events", "4"}, {"status_logs", "4"}}));
}

TEST_F(SchemaTest, ScriptAgainChangesNothingButTheSeed) {
  std::string before = rows("SELECT group_concat(sql, '|') FROM sqlite_master")[0][0].value_or("");
  // The CREATE statements pass over what exists, so the run gets as far as the INSERT at the end
  // and fails there.
  auto again = migrate(database->handle(), migration001);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), seedConflictText);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM settings"), 3);
  EXPECT_EQ(rows("SELECT group_concat(sql, '|') FROM sqlite_master")[0][0].value_or(""), before);

  // Any one of the three keys makes the whole insert fail.
  ASSERT_EQ(run("DELETE FROM settings WHERE key <> 'low_storage_alert_sec'"), "no error");
  again = migrate(database->handle(), migration001);
  EXPECT_EQ(again ? "no error" : again.error().text(), seedConflictText);
  // The key left is the third row of the INSERT, so two rows had gone in before the clash; SQLite
  // backs out the whole statement, leaving 1 and not 3.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM settings"), 1);

  ASSERT_EQ(run("DELETE FROM settings"), "no error");
  again = migrate(database->handle(), migration001);
  EXPECT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(integer("SELECT COUNT(*) FROM settings"), 3);
}

// IF NOT EXISTS looks at the name alone, so the first statement accepts this cameras table, and
// the second, the index on mac_address, fails.
TEST(Schema, TakenNameOfAnotherShapeFailsWhereAColumnIsMissing) {
  testing::TemporaryDirectory dir;
  sqlite::Database database(dir.file("other.db"));
  ASSERT_TRUE(database.exec("CREATE TABLE cameras (x)").has_value());
  auto migrated = migrate(database, migration001);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().text(), "SQL logic error: no such column: mac_address (1)");
  // The one entry is the table made by hand; the run ended before status_logs.
  EXPECT_EQ(database.queryInt("SELECT COUNT(*) FROM sqlite_master").value_or(-1), 1);
}

}  // namespace
}  // namespace vantorel::db
