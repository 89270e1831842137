// A fresh directory under /tmp for the files of one test (a hub's working
// directory, database files, sockets), removed with everything in it when
// the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::testing {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name inside the directory, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Creates or replaces the file name inside the directory with contents.
  void write(const std::string& name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vantorel::testing
