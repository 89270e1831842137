/*
 * Takes figures from the text and directory entries that Linux keeps under /proc, and adjusts the
 * calling process's own limit.
 */
#include "tests/support/process_figures.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace vantorel::testing {

std::optional<long> residentKilobytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the label and stops at the unit: "VmRSS:  1234 kB" gives 1234.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::optional<std::size_t> openDescriptors(int pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return std::nullopt;
  std::size_t count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count;
}

bool raiseOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  // Without privileges the hard limit is the ceiling: wanted 4096 under a hard limit of 1024 sets
  // 1024 and returns false.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

}  // namespace vantorel::testing
