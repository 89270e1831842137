// Line loggers: each line is the local date and time, a blank and the message,
// written whole under the lock of the logger's stream so lines of concurrent
// threads never mix; lines wait only in a LineBatch or for a stalled stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vantorel::log {

// The lock around one line's write. Lines from several threads often meet,
// and each holds the lock only briefly, mostly for one short system call: a
// waiting thread spins for a while before it sleeps, since being put to sleep
// and woken again takes longer than the write it waits for.
class LineLock {
 public:
  // The free lock is taken here, inline, since a call would cost more than
  // taking it; a held one in lockContended().
  void lock() {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      lockContended();
    }
  }
  // Released inline too; a thread that may be asleep on it is woken in
  // wakeSleeper().
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) wakeSleeper();
  }

 private:
  void lockContended();
  void wakeSleeper();

  // 0: free; 1: held; 2: held, and a waiting thread may be asleep on it.
  std::atomic<int> state_{0};
};

class LineBatch;
class Logger;
class Stream;

// How a logger deals with a stream that can stall (a pipe, a terminal, a
// socket such as the journal's), once it is told to never block on it.
struct StallPolicy {
  // The logger that says how many lines a stall cost (nullptr: this one),
  // and the line's format, {} standing for the count.
  Logger* lossLog = nullptr;
  std::string_view lossFormat = "Log: {} lines lost while its stream was not read";
  // A line that has not started going out this long after it was logged is
  // dropped.
  std::chrono::milliseconds longestWait{1000};
  // What may wait for a stalled stream; a line beyond it is dropped.
  std::size_t backlogLimit = 8u << 20;
  // Fatal lines and reports start every line of theirs with "<3>", which
  // the journal reads as the priority err.
  bool errorPriorityPrefix = false;
};

class Logger {
 public:
  explicit Logger(int fd);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // From now on a write never blocks: a pipe or terminal is reopened as a
  // description of this process's own in non-blocking mode (and left as it
  // is where that cannot be done), a socket is written with MSG_DONTWAIT;
  // regular files and other devices, which do not stall, are left as they
  // are. What the stream does not take at once waits, whole lines in order,
  // for a thread of the log to write it when the stream takes more; one
  // logged longer ago than the policy's wait is dropped and counted, and
  // once the stream flows again one line tells the count. Loggers whose
  // descriptors lead to the same pipe, terminal or socket share one lock
  // and one backlog, so their lines never mix either. Call before other
  // threads use the logger.
  void neverBlock(const StallPolicy& policy);

  // Writes the message as one line; a newline is added unless it ends in one.
  void print(std::string_view message);

  template <typename... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes text as it is, in one piece, without a time prefix, at error
  // priority: a failure report.
  void report(std::string_view text);

  // Runs what is to be done before a fatal line (runBeforeFatal()), writes
  // the line at error priority, lets the log's streams take what waits for
  // them for at most a second, and ends the process with status 1: no
  // destructor, exit handler or stream flush runs.
  [[noreturn]] void fatal(std::string_view message);

  template <typename... Args>
  [[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fatal(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  friend class LineBatch;
  friend class Stream;

  void write(std::string_view prefix, std::string_view message, bool newline);
  void writeAtErrorPriority(std::string_view text);

  int fd_;
  std::shared_ptr<Stream> stream_;
  StallPolicy policy_;
  // Guarded by the stream's lock: lines dropped since the last loss line,
  // because the stream stalled or because it failed.
  std::size_t stalledLost_ = 0;
  std::size_t failedLost_ = 0;
};

// Lines of one logger gathered to go out together: one system call and one
// turn of the stream's lock for the lines of many requests rather than one
// each. Each line is stamped when it is added and goes out whole, in the
// order added. Used by one thread at a time.
class LineBatch {
 public:
  explicit LineBatch(Logger& logger) : logger_(logger) {}
  // Writes what it still holds.
  ~LineBatch() { write(); }
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  // Adds the message as a line, a newline added unless it ends in one; a
  // batch that reaches sixteen KiB is written at once.
  void add(std::string_view message);
  bool empty() const { return text_.empty(); }
  // Writes the lines held, in one piece.
  void write();

 private:
  Logger& logger_;
  std::string text_;
};

// Registers action to run, on the thread that calls it, before any
// logger's fatal line: such as writing the lines a batch of that thread
// holds, which came before it. For start-up, before other threads log.
void runBeforeFatal(std::function<void()> action);

// The process log, on standard error.
Logger& process();

// The request log, on standard output.
Logger& requests();

// Makes the process and request logs never block on their streams, the
// process log's fatal lines and reports marked for the journal when standard
// error is the journal's stream. Call at start-up, before other threads.
void neverBlockOnStandardStreams();

// Whether fd is the stream that the service manager named in JOURNAL_STREAM
// ("device:inode") as the journal's.
bool isJournalStream(int fd);

// Gives what waits for the streams of never-blocking loggers until deadline
// to go out, or until nothing waits.
void drainStreams(std::chrono::steady_clock::time_point deadline);

// Every line of text preceded by "<3>", the journal's priority err.
std::string withErrorPriority(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " in local time, for the given seconds since the epoch.
std::string timePrefix(long long epochSeconds);

// Writes all of text to fd, retrying after interruptions and partial writes.
void writeAll(int fd, std::string_view text);

}  // namespace vantorel::log
