// The database as an operator sees it: the storage lines of the process
// log, the file and its companions on disk, fatal open errors, and starts
// that follow a first start killed at some moment or ended by a full disk.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/sqlite/database.hpp"
#include "tests/support/hub_process.hpp"
#include "tests/support/started_hub.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// The configuration line that puts the database at dbPath; none for "".
std::string dbPathLine(const std::string& dbPath) { return dbPath.empty() ? "" : "db_path: '" + dbPath + "'\n"; }

// Starts the hub, waits until it serves, stops it with SIGTERM.
std::optional<Finished> startAndStop(const std::filesystem::path& directory, unsigned short port) {
  RunningHub hub(directory);
  if (!waitForListening(hub, port)) return hub.wait(1s);
  hub.signal(SIGTERM);
  return hub.wait(10s);
}

const std::vector<std::string> migrationLines = {"Running migrations for vantorel.db...", "Migrations complete"};

TEST(Storage, FirstStartMigratesLaterStartsOnlyOpen) {
  TemporaryDirectory dir;
  unsigned short port = freePort();
  dir.write("config.yaml", configFor(port));
  std::filesystem::path db = dir.path() / "vantorel.db";
  const std::string listening = "Server listening on port " + std::to_string(port);

  for (int start = 0; start < 2; ++start) {
    RunningHub hub(dir.path());
    ASSERT_TRUE(waitForListening(hub, port)) << hub.standardError();
    // Open in write-ahead-log mode while the hub runs.
    EXPECT_TRUE(std::filesystem::exists(db.string() + "-wal"));
    EXPECT_TRUE(std::filesystem::exists(db.string() + "-shm"));
    hub.signal(SIGTERM);
    std::optional<Finished> finished = hub.wait(10s);
    ASSERT_TRUE(finished) << "still running after SIGTERM";
    EXPECT_EQ(finished->exitStatus, 0);

    std::vector<std::string> expected = {"Vantorel hub starting..."};
    if (start == 0) expected.insert(expected.end(), migrationLines.begin(), migrationLines.end());
    expected.insert(expected.end(), {"Database open: vantorel.db", listening, "Shutting down server..."});
    EXPECT_EQ(logMessages(finished->standardError), expected) << "start " << start;
    // The handle was closed at the normal exit: the log went into the file.
    EXPECT_TRUE(std::filesystem::is_regular_file(db));
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal")) << "start " << start;
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-shm")) << "start " << start;
  }
}

TEST(Storage, PathWithDirectoriesCreatesThem) {
  TemporaryDirectory dir;
  unsigned short port = freePort();
  dir.write("config.yaml", configFor(port, dbPathLine("data/hub/vantorel.db")));
  std::optional<Finished> finished = startAndStop(dir.path(), port);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitStatus, 0) << finished->standardError;
  std::vector<std::string> lines = logMessages(finished->standardError);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Running migrations for data/hub/vantorel.db...");
  EXPECT_EQ(lines[3], "Database open: data/hub/vantorel.db");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "data/hub/vantorel.db"));
}

TEST(Storage, OpenFailureIsFatal) {
  struct Case {
    std::string dbPath;
    std::string prepare;  // a regular file f, a text file, or a directory d
    std::string fatal;
  };
  const Case cases[] = {
      {"vantorel.db?_txlock=bogus", "", "Failed to open database: unknown _txlock \"bogus\""},
      {"vantorel.db?vfs=a&vfs=b", "", "Failed to open database: conflicting vfs query parameters: [a b]"},
      {"f/vantorel.db", "file", "Failed to open database: mkdir f: not a directory"},
      {"text.db", "text", "Failed to open database: file is not a database (26)"},
      {"d", "directory", "Failed to open database: unable to open database file (14)"},
  };
  for (const Case& c : cases) {
    TemporaryDirectory dir;
    unsigned short port = freePort();
    dir.write("config.yaml", configFor(port, dbPathLine(c.dbPath)));
    if (c.prepare == "file") dir.write("f", "a regular file\n");
    if (c.prepare == "text") dir.write("text.db", std::string(4096, 'x'));
    if (c.prepare == "directory") std::filesystem::create_directory(dir.path() / "d");
    Finished run = runHub(dir.path());
    EXPECT_EQ(run.exitStatus, 1) << c.dbPath;
    EXPECT_EQ(logMessages(run.standardError), (std::vector<std::string>{"Vantorel hub starting...", c.fatal}))
        << c.dbPath;
  }
}

// A fatal exit after the storage step closes nothing: the companion files
// stay, and the next start brings the file up to date from them.
TEST(Storage, FatalExitAfterOpenLeavesCompanionsForTheNextStart) {
  TemporaryDirectory dir;
  dir.write("config.yaml", "port: 99999\n");
  Finished failed = runHub(dir.path());
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vantorel.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vantorel.db-shm"));

  unsigned short port = freePort();
  dir.write("config.yaml", configFor(port));
  std::optional<Finished> next = startAndStop(dir.path(), port);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->exitStatus, 0);
  std::vector<std::string> lines = logMessages(next->standardError);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Database open: vantorel.db");
}

// What a later start finds in the file after a crash: checked through a
// connection of its own once the hub has stopped again.
struct FileState {
  std::string integrity;
  std::int64_t tables = -1;   // of the four
  std::int64_t indexes = -1;  // of the three named ones
  std::int64_t settings = -1;
};

FileState inspect(const std::filesystem::path& db) {
  sqlite::Database database(db.string());
  FileState state;
  auto integrity = database.query("PRAGMA integrity_check");
  state.integrity = integrity ? (integrity->empty() ? "" : integrity->front().front().value_or("NULL"))
                              : integrity.error().text();
  state.tables = database
                     .queryInt("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN"
                               " ('cameras', 'status_logs', 'recording_events', 'settings')")
                     .value_or(-1);
  state.indexes = database
                      .queryInt("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN"
                                " ('idx_cameras_mac', 'idx_status_logs_camera_time',"
                                " 'idx_recording_events_camera_time')")
                      .value_or(-1);
  state.settings = database.queryInt("SELECT COUNT(*) FROM settings").value_or(-1);
  return state;
}

// A first start lays down the whole schema, seed included, or none of it:
// killed at any moment, the next start finds either a complete database or
// one without the tables, which it migrates. Half of the kills fall anywhere
// in the start, half in the migration, timed from its log line, where a kill
// between the creation of settings and the seed would lose the seed.
TEST(Storage, KilledFirstStartLeavesTheNextStartAllThreeSettings) {
  // How long a first start here takes to reach "Database open", and how
  // long from "Running migrations" to there, to spread the kills.
  std::chrono::microseconds open;
  std::chrono::microseconds migration;
  {
    TemporaryDirectory dir;
    unsigned short port = freePort();
    dir.write("config.yaml", configFor(port));
    auto started = std::chrono::steady_clock::now();
    RunningHub hub(dir.path());
    ASSERT_TRUE(hub.waitForError("Running migrations for vantorel.db..."));
    auto migrating = std::chrono::steady_clock::now();
    ASSERT_TRUE(hub.waitForError("Database open: vantorel.db"));
    auto opened = std::chrono::steady_clock::now();
    open = std::chrono::duration_cast<std::chrono::microseconds>(opened - started);
    migration = std::chrono::duration_cast<std::chrono::microseconds>(opened - migrating);
    hub.signal(SIGKILL);
    hub.wait();
  }

  std::random_device device;
  unsigned seed = device();
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> anywhere(0, open.count() * 5 / 4);
  std::uniform_int_distribution<std::int64_t> inMigration(0, migration.count() * 2);
  constexpr int kills = 64;
  int beforeMigration = 0;
  int duringMigration = 0;
  int afterMigration = 0;
  for (int i = 0; i < kills; ++i) {
    TemporaryDirectory dir;
    unsigned short port = freePort();
    dir.write("config.yaml", configFor(port));
    std::string killedLog;
    {
      RunningHub hub(dir.path());
      if (i % 2 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(anywhere(random)));
      } else {
        hub.waitForError("Running migrations for vantorel.db...");
        std::this_thread::sleep_for(std::chrono::microseconds(inMigration(random)));
      }
      hub.signal(SIGKILL);
      std::optional<Finished> killed = hub.wait();
      ASSERT_TRUE(killed);
      killedLog = killed->standardError;
    }
    if (killedLog.find("Migrations complete") != std::string::npos) {
      ++afterMigration;
    } else if (killedLog.find("Running migrations") != std::string::npos) {
      ++duringMigration;
    } else {
      ++beforeMigration;
    }

    std::optional<Finished> next = startAndStop(dir.path(), port);
    ASSERT_TRUE(next) << "seed " << seed;
    std::vector<std::string> lines = logMessages(next->standardError);
    // It opens, or it says clearly why not.
    if (next->exitStatus != 0) {
      ASSERT_GE(lines.size(), 2u) << next->standardError;
      EXPECT_TRUE(lines[1].starts_with("Failed to open database: ")) << next->standardError;
      ADD_FAILURE() << "seed " << seed << ", kill " << i << ": " << lines[1];
      continue;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Database open: vantorel.db"), lines.end())
        << next->standardError;

    FileState state = inspect(dir.path() / "vantorel.db");
    EXPECT_EQ(state.integrity, "ok") << "seed " << seed << ", kill " << i;
    EXPECT_EQ(state.tables, 4) << "seed " << seed << ", kill " << i;
    EXPECT_EQ(state.indexes, 3) << "seed " << seed << ", kill " << i;
    EXPECT_EQ(state.settings, 3) << "seed " << seed << ", kill " << i << "\n" << killedLog;
  }
  std::cout << "kills: " << beforeMigration << " before the migration, " << duringMigration << " during it, "
            << afterMigration << " after it (seed " << seed << ", open after " << open.count() << " us, migration "
            << migration.count() << " us)\n";
}

// A tmpfs of a few pages mounted on a directory for one test, unmounted
// when dropped. Mounting takes a privilege that a test may lack.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    std::filesystem::create_directory(at_);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = errno;
    } else {
      mounted_ = true;
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

// A first start on a disk that fills up during it ends with one fatal line;
// once there is room, the next start migrates the whole schema. Tried with
// each amount of room from none, a page more each time, so that the disk
// fills at every step of the first start, until a few first starts in a row
// have had room enough.
TEST(Storage, FirstStartOnAFullDiskFailsClearlyAndTheNextMigratesCompletely) {
  // tmpfs counts its room in memory pages.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t pages = 64;
  {
    TemporaryDirectory probe;
    SmallDisk disk(probe.path() / "disk", pages * page);
    if (!disk.mounted()) {
      GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << std::strerror(disk.error())
                   << "), so a full disk cannot be tried";
    }
  }
  const std::string dbPath = "disk/vantorel.db";
  int failed = 0;
  int opened = 0;
  int openedInARow = 0;
  for (std::size_t room = 0; room <= pages && openedInARow < 4; ++room) {
    TemporaryDirectory dir;
    SmallDisk disk(dir.path() / "disk", pages * page);
    ASSERT_TRUE(disk.mounted()) << std::strerror(disk.error());
    {
      std::ofstream filler(dir.path() / "disk/filler", std::ios::binary);
      filler << std::string((pages - room) * page, 'f');
    }
    unsigned short port = freePort();
    dir.write("config.yaml", configFor(port, dbPathLine(dbPath)));

    std::optional<Finished> first = startAndStop(dir.path(), port);
    ASSERT_TRUE(first) << "room " << room;
    std::vector<std::string> lines = logMessages(first->standardError);
    bool firstFailed = first->exitStatus != 0;
    if (firstFailed) {
      ++failed;
      openedInARow = 0;
      EXPECT_EQ(first->exitStatus, 1) << "room " << room;
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with("Failed to open database: "))
          << "room " << room << "\n" << first->standardError;
      std::vector<std::string> before(lines.begin(), lines.end() - 1);
      std::vector<std::string> started = {"Vantorel hub starting..."};
      std::vector<std::string> migrating = {"Vantorel hub starting...", "Running migrations for " + dbPath + "..."};
      EXPECT_TRUE(before == started || before == migrating) << "room " << room << "\n" << first->standardError;
    } else {
      ++opened;
      ++openedInARow;
    }

    std::filesystem::remove(dir.path() / "disk/filler");
    std::optional<Finished> next = startAndStop(dir.path(), port);
    ASSERT_TRUE(next) << "room " << room;
    EXPECT_EQ(next->exitStatus, 0) << "room " << room << "\n" << next->standardError;
    std::vector<std::string> expected = {"Vantorel hub starting..."};
    if (firstFailed) {
      expected.insert(expected.end(), {"Running migrations for " + dbPath + "...", "Migrations complete"});
    }
    expected.insert(expected.end(), {"Database open: " + dbPath, "Server listening on port " + std::to_string(port),
                                     "Shutting down server..."});
    EXPECT_EQ(logMessages(next->standardError), expected) << "room " << room << "\n" << first->standardError;

    FileState state = inspect(dir.path() / dbPath);
    EXPECT_EQ(state.integrity, "ok") << "room " << room;
    EXPECT_EQ(state.tables, 4) << "room " << room;
    EXPECT_EQ(state.indexes, 3) << "room " << room;
    EXPECT_EQ(state.settings, 3) << "room " << room;
  }
  // No room at all fails; the whole disk is room enough.
  EXPECT_GT(failed, 0);
  EXPECT_EQ(openedInARow, 4);
  std::cout << "full disk: " << failed << " first starts failed, " << opened << " opened\n";
}

}  // namespace
}  // namespace vantorel::testing
