// Runs the real service binary in a working directory of its own and
// collects what it writes, for tests that check what an operator sees.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace vantorel::testing {

// A fresh directory under /tmp, removed with its contents.
class WorkDirectory {
 public:
  WorkDirectory();
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

struct Finished {
  int exitStatus = -1;  // -1 when the process did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  std::string standardOutput;
  std::string standardError;
};

// Runs the hub binary in directory until it exits; kills it after limit.
Finished runHub(const std::filesystem::path& directory,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vantorel::testing
