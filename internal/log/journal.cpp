/*
 * Marks failure text for the journal and detects whether a descriptor leads there; the second
 * answer decides, at start-up, whether the process log applies the first.
 */
#include "internal/log/log.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace vantorel::log {

namespace {

constexpr std::string_view errorPriority = "<3>";

}  // namespace

std::string withErrorPriority(std::string_view text) {
  std::string marked;
  marked.reserve(text.size() + errorPriority.size() * 4);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // The newline belongs to its line, so "a\nb\n" becomes "<3>a\n<3>b\n", with no mark after the
    // last newline.
    std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    marked += errorPriority;
    marked += text.substr(0, length);
    text.remove_prefix(length);
  }
  return marked;
}

bool isJournalStream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  std::string_view text(named);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  auto [deviceEnd, deviceError] = std::from_chars(text.data(), text.data() + colon, device);
  auto [inodeEnd, inodeError] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  // from_chars stops without error at a non-digit, so the ends are checked too: "8:12x" yields 12
  // but is refused.
  if (deviceError != std::errc{} || deviceEnd != text.data() + colon || inodeError != std::errc{} ||
      inodeEnd != text.data() + text.size() || colon == 0 || colon + 1 == text.size()) {
    return false;
  }
  // A redirected child still inherits the variable, so the descriptor's own device and inode must
  // match.
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

}  // namespace vantorel::log
