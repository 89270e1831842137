/*
 * Works out which directory a database path needs and creates it. directoryPart cuts the path at
 * its last slash and cleans the rest as text, without looking at the disk. makeDirectories then
 * creates what is missing, parents first, and finds each parent by cutting at the last slash,
 * which relies on the cleaned form.
 */
#include "internal/db/directory.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "internal/db/db.hpp"

namespace vantorel::db {

namespace {

constexpr mode_t directoryMode = 0755;  // less the file-creation mask

// Repeated "/" reduced to one, "." elements dropped, ".." resolved against
// the element before it (and dropped at the root).
std::string cleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only a real name can be cancelled: "a/../b" becomes "b", while "../../a" keeps both "..".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned.append(elements[i]);
  }
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace

std::string directoryPart(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(path.substr(0, slash));
}

std::expected<void, errors::Error> makeDirectories(const std::string& directory) {
  struct stat status;
  // stat follows symbolic links, so a link to a directory counts as one.
  if (::stat(directory.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return std::unexpected(errors::pathError("mkdir", directory, ENOTDIR));
  }
  std::size_t slash = directory.rfind('/');
  // The recursion ends at an existing directory or at a path without a parent to cut off, such as
  // "data" or "/data".
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirectories(directory.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(directory.c_str(), directoryMode) != 0) {
    // Saved at once, because the lstat below may overwrite errno.
    int error = errno;
    // Made by someone else in the meantime: as good as made here.
    if (::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return std::unexpected(errors::pathError("mkdir", directory, error));
  }
  return {};
}

}  // namespace vantorel::db
