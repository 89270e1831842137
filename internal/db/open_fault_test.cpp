// Open on a new file when its process dies, or its disk fills, at each
// write of the first start in turn: through a VFS over SQLite's own that
// counts the writes to the database, its log and its journals and acts on
// the chosen one.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/db/db.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::db {
namespace {

constexpr char faultVfsName[] = "write-fault";
// The exit status of a child that the fault ended.
constexpr int crashedStatus = 86;
// More writes than a first start makes, to bound the loops.
constexpr int maxWrites = 400;

enum class Fault { crash, full };

// The fault to come, shared by every file of the VFS: the write numbered
// failAt (from 1) ends the process or, for a full disk, fails like every
// write after it.
struct Plan {
  Fault fault = Fault::full;
  int failAt = 0;  // 0 for none
  int writes = 0;
};
Plan plan;

sqlite3_vfs* realVfs = nullptr;  // the default VFS, under ours

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // the real VFS's file, in the bytes after this
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

int faultClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
int faultRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
}
int faultWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (plan.failAt != 0 && ++plan.writes >= plan.failAt) {
    if (plan.fault == Fault::crash) _exit(crashedStatus);
    return SQLITE_FULL;
  }
  return realOf(f)->pMethods->xWrite(realOf(f), buffer, amount, offset);
}
int faultTruncate(sqlite3_file* f, sqlite3_int64 size) { return realOf(f)->pMethods->xTruncate(realOf(f), size); }
int faultSync(sqlite3_file* f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); }
int faultFileSize(sqlite3_file* f, sqlite3_int64* size) { return realOf(f)->pMethods->xFileSize(realOf(f), size); }
int faultLock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); }
int faultUnlock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); }
int faultCheckReservedLock(sqlite3_file* f, int* out) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int faultFileControl(sqlite3_file* f, int op, void* arg) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int faultSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int faultDeviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int faultShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}
int faultShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void faultShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int faultShmUnmap(sqlite3_file* f, int deleteFlag) { return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag); }
int faultFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
}
int faultUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), offset, page);
}

const sqlite3_io_methods faultMethods = {
    .iVersion = 3,
    .xClose = faultClose,
    .xRead = faultRead,
    .xWrite = faultWrite,
    .xTruncate = faultTruncate,
    .xSync = faultSync,
    .xFileSize = faultFileSize,
    .xLock = faultLock,
    .xUnlock = faultUnlock,
    .xCheckReservedLock = faultCheckReservedLock,
    .xFileControl = faultFileControl,
    .xSectorSize = faultSectorSize,
    .xDeviceCharacteristics = faultDeviceCharacteristics,
    .xShmMap = faultShmMap,
    .xShmLock = faultShmLock,
    .xShmBarrier = faultShmBarrier,
    .xShmUnmap = faultShmUnmap,
    .xFetch = faultFetch,
    .xUnfetch = faultUnfetch,
};

int faultOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* wrapper = reinterpret_cast<FaultFile*>(file);
  wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
  int code = realVfs->xOpen(realVfs, name, wrapper->real, flags, outFlags);
  wrapper->base.pMethods = wrapper->real->pMethods != nullptr ? &faultMethods : nullptr;
  return code;
}

// Registers the VFS once: the default one with our files around its own.
bool registerFaultVfs() {
  static const bool registered = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 3) return false;
    static sqlite3_vfs vfs = *base;
    vfs.zName = faultVfsName;
    vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + base->szOsFile;
    vfs.xOpen = faultOpen;
    realVfs = base;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

struct FileState {
  std::string integrity;
  std::int64_t objects = -1;  // the four tables and three indexes
  std::int64_t settings = -1;
};

// What a start with room and without faults finds, and leaves, in the file.
FileState openAgain(const std::string& path) {
  FileState state;
  ::testing::internal::CaptureStderr();
  auto opened = Open(path);
  (void)::testing::internal::GetCapturedStderr();
  if (!opened) {
    state.integrity = "open failed: " + opened.error().text();
    return state;
  }
  auto integrity = opened->query("PRAGMA integrity_check");
  state.integrity = integrity ? integrity->front().front().value_or("NULL") : integrity.error().text();
  state.objects = opened->queryInt(
                            "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('cameras', 'status_logs',"
                            " 'recording_events', 'settings', 'idx_cameras_mac', 'idx_status_logs_camera_time',"
                            " 'idx_recording_events_camera_time')")
                      .value_or(-1);
  state.settings = opened->queryInt("SELECT COUNT(*) FROM settings").value_or(-1);
  return state;
}

// A first start that dies at its n-th write, for every n until one gets
// through: each time the next start finds the whole schema and all three
// settings.
TEST(OpenUnderFaults, FirstStartKilledAtAnyWriteLeavesTheNextStartEverything) {
  ASSERT_TRUE(registerFaultVfs());
  int crashes = 0;
  for (int failAt = 1; failAt <= maxWrites; ++failAt) {
    testing::TemporaryDirectory dir;
    std::string path = dir.file("vantorel.db");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(2);
      plan = Plan{.fault = Fault::crash, .failAt = failAt};
      bool opened = false;
      {
        // Closed before the exit: the checkpoint of the close counts too.
        auto db = Open(path + "?vfs=" + faultVfsName);
        opened = db.has_value();
      }
      _exit(opened ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != crashedStatus) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "write " << failAt;
      break;
    }
    ++crashes;
    FileState state = openAgain(path);
    EXPECT_EQ(state.integrity, "ok") << "killed at write " << failAt;
    EXPECT_EQ(state.objects, 7) << "killed at write " << failAt;
    EXPECT_EQ(state.settings, 3) << "killed at write " << failAt;
  }
  EXPECT_GT(crashes, 8);
  EXPECT_LT(crashes, maxWrites);
  std::cout << "a first start writes " << crashes << " times; each was tried as the moment of a kill\n";
}

// A first start whose disk is full from its n-th write on, for every n until
// one has room enough: it fails with SQLite's error, and the next start, with
// room, migrates completely.
TEST(OpenUnderFaults, FirstStartOnAFullDiskFailsAndTheNextMigratesCompletely) {
  ASSERT_TRUE(registerFaultVfs());
  int failures = 0;
  for (int failAt = 1; failAt <= maxWrites; ++failAt) {
    testing::TemporaryDirectory dir;
    std::string path = dir.file("vantorel.db");
    plan = Plan{.fault = Fault::full, .failAt = failAt};
    std::string error;
    ::testing::internal::CaptureStderr();
    {
      // Closed under the plan: the checkpoint of the close writes too.
      auto db = Open(path + "?vfs=" + faultVfsName);
      if (!db) error = db.error().text();
    }
    (void)::testing::internal::GetCapturedStderr();
    bool reached = plan.writes >= failAt;
    plan = Plan{};
    if (!reached) {
      EXPECT_EQ(error, "") << "write " << failAt;
      break;
    }
    ++failures;
    // Only the writes of the checkpoint at the close leave the open as it was.
    if (!error.empty()) {
      EXPECT_EQ(error, "database or disk is full (13)") << "full at write " << failAt;
    }
    FileState state = openAgain(path);
    EXPECT_EQ(state.integrity, "ok") << "full at write " << failAt;
    EXPECT_EQ(state.objects, 7) << "full at write " << failAt;
    EXPECT_EQ(state.settings, 3) << "full at write " << failAt;
  }
  EXPECT_GT(failures, 8);
  EXPECT_LT(failures, maxWrites);
  std::cout << "a first start writes " << failures << " times; each was tried as the first on a full disk\n";
}

}  // namespace
}  // namespace vantorel::db
