// Line loggers: each line is the local date and time, a blank, the message
// and one newline, written with a single write(2) under the logger's lock so
// lines from concurrent tasks never interleave. Nothing is buffered, except
// where a thread holds the lines of a logger that allows it for a moment to
// write them together (see LineHold).
#pragma once

#include <atomic>
#include <functional>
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
  // The free lock is taken here, inline (the call to take it cost 13 of a
  // request line's instructions); a held one in lockContended().
  void lock() {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      lockContended();
    }
  }
  void unlock();

 private:
  void lockContended();

  // 0: free; 1: held; 2: held, and a waiting thread may be asleep on it.
  std::atomic<int> state_{0};
};

// Whether a thread's LineHold may keep a logger's lines for a moment.
enum class Holding { never, allowed };

class LineHold;

class Logger {
 public:
  explicit Logger(int fd, Holding holding = Holding::never) : fd_(fd), holding_(holding) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes the message as one line; a newline is added unless it ends in one.
  void print(std::string_view message);

  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes what this thread holds and then the line, and ends the process
  // at once with status 1: no destructor, exit handler or stream flush runs.
  [[noreturn]] void fatal(std::string_view message);

  template <typename... Args>
  [[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fatal(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  friend class LineHold;

  void write(std::string_view prefix, std::string_view message, bool newline);

  int fd_;
  Holding holding_;
  LineLock lock_;
};

// Gathers the lines this thread prints through loggers made with
// Holding::allowed and writes them together: one system call and one turn
// of the logger's lock for the lines of many requests rather than one each.
// An event loop thread holds the lines of one turn of its loop and writes
// them at the turn's end. Each line still goes out whole, and the lines of a
// thread in the order printed.
class LineHold {
 public:
  // Installs the hold on this thread. firstHeld runs, on this thread, when a
  // line is held while none was: it must see to it that flushHeldLines()
  // runs on this thread soon.
  explicit LineHold(std::function<void()> firstHeld);
  // Writes what is still held, and puts back the hold that was installed
  // before.
  ~LineHold();
  LineHold(const LineHold&) = delete;
  LineHold& operator=(const LineHold&) = delete;

 private:
  friend class Logger;
  friend void holdLines(bool hold);
  friend void flushHeldLines();
  friend bool linesHeld();

  void hold(Logger& logger, std::string_view prefix, std::string_view message, bool newline);
  void flush();

  std::function<void()> firstHeld_;
  LineHold* outer_;
  bool holding_ = true;
  Logger* logger_ = nullptr;  // whose lines text_ holds
  std::string text_;
};

// Whether this thread's hold, if it has one, keeps the lines from now on;
// when it stops, what it kept is written first. A hold keeps lines from
// its start.
void holdLines(bool hold);

// Writes the lines that this thread's hold keeps, if it has a hold.
void flushHeldLines();

// Whether this thread's hold keeps lines not written yet.
bool linesHeld();

// The process log, on standard error.
Logger& process();

// "YYYY/MM/DD HH:MM:SS " in local time, for the given seconds since the epoch.
std::string timePrefix(long long epochSeconds);

// Writes all of text to fd, retrying after interruptions and partial writes.
void writeAll(int fd, std::string_view text);

}  // namespace vantorel::log
