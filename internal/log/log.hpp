// Line loggers: each line is the local date and time, a blank, the message
// and one newline, written with a single write(2) under the logger's lock so
// lines from concurrent tasks never interleave. Nothing is buffered.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vantorel::log {

// The lock around one line's write. Lines from several threads often meet,
// and each holds the lock only for one short system call: a waiting thread
// spins for a while before it sleeps, since being put to sleep and woken
// again takes longer than the write it waits for.
class LineLock {
 public:
  void lock();
  void unlock();

 private:
  // 0: free; 1: held; 2: held, and a waiting thread may be asleep on it.
  std::atomic<int> state_{0};
};

class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes the message as one line; a newline is added unless it ends in one.
  void print(std::string_view message);

  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes the line, then ends the process at once with status 1: no
  // destructor, exit handler or stream flush runs.
  [[noreturn]] void fatal(std::string_view message);

  template <typename... Args>
  [[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fatal(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  int fd_;
  LineLock lock_;
};

// The process log, on standard error.
Logger& process();

// "YYYY/MM/DD HH:MM:SS " in local time, for the given seconds since the epoch.
std::string timePrefix(long long epochSeconds);

// Writes all of text to fd, retrying after interruptions and partial writes.
void writeAll(int fd, std::string_view text);

}  // namespace vantorel::log
