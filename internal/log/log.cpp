#include "internal/log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <span>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vantorel::log {

namespace {

// Room for a time prefix: 20 characters for any year of four digits.
constexpr std::size_t prefixCapacity = 32;

// The time prefix written into buffer; its length.
std::size_t putTimePrefix(char (&buffer)[prefixCapacity], std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
}

}  // namespace

std::string timePrefix(long long epochSeconds) {
  char buffer[prefixCapacity];
  return std::string(buffer, putTimePrefix(buffer, static_cast<std::time_t>(epochSeconds)));
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log stream.
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

namespace {

// writev(2) through syscall(2) rather than the C library's wrapper: the
// wrapper is a thread cancellation point, and switching cancellation on and
// off around the call costs 40 of the 52 instructions it takes, for a
// process that never cancels a thread.
ssize_t writeVector(int fd, std::span<iovec> pieces) {
  return ::syscall(SYS_writev, fd, pieces.data(), static_cast<int>(pieces.size()));
}

// Writes every piece, in order, retrying after interruptions and partial
// writes; a whole line normally takes one call.
void writeAll(int fd, std::span<iovec> pieces) {
  std::size_t left = 0;
  for (const iovec& piece : pieces) left += piece.iov_len;
  while (left > 0) {
    ssize_t written = writeVector(fd, pieces);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log stream.
    }
    auto done = static_cast<std::size_t>(written);
    left -= done;
    if (left == 0) return;
    while (done >= pieces.front().iov_len) {
      done -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + done;
    pieces.front().iov_len -= done;
  }
}

}  // namespace

namespace {

// The prefix changes once a second; working it out (a time zone lookup and
// a strftime) costs more than the rest of a request log line. A thread
// keeps the last one in plain storage, which it reaches without the
// initialisation guard and exit handler that a thread_local std::string
// needs (29 -> 26 instructions a line).
struct SecondsPrefix {
  std::time_t second = -1;
  std::size_t length = 0;
  char text[prefixCapacity] = {};
};

thread_local SecondsPrefix lastPrefix;

std::string_view currentTimePrefix() {
  std::time_t now = std::time(nullptr);
  if (now != lastPrefix.second) {
    lastPrefix.length = putTimePrefix(lastPrefix.text, now);
    lastPrefix.second = now;
  }
  return {lastPrefix.text, lastPrefix.length};
}

}  // namespace

namespace {

// About as long as a write of one line takes, in pause instructions.
constexpr int spinsBeforeSleeping = 2000;

// Sleeps while word holds value; returns at once when it no longer does.
void futexWait(std::atomic<int>& word, int value) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

void LineLock::lockContended() {
  for (int spin = 0; spin < spinsBeforeSleeping; ++spin) {
    int expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    pause();
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) futexWait(state_, 2);
}

void LineLock::unlock() {
  if (state_.exchange(0, std::memory_order_release) == 2) futexWakeOne(state_);
}

namespace {

thread_local LineHold* threadHold = nullptr;

// What a hold keeps before it writes without waiting for its thread; about
// a hundred request lines.
constexpr std::size_t heldBytesLimit = 16384;

}  // namespace

void Logger::print(std::string_view message) {
  std::string_view prefix = currentTimePrefix();
  bool newline = message.empty() || message.back() != '\n';
  if (holding_ == Holding::allowed && threadHold != nullptr && threadHold->holding_) {
    threadHold->hold(*this, prefix, message, newline);
    return;
  }
  write(prefix, message, newline);
}

void Logger::write(std::string_view prefix, std::string_view message, bool newline) {
  // The three pieces go out with one writev(2): one system call per line,
  // without copying the line together first.
  iovec pieces[3] = {
      {const_cast<char*>(prefix.data()), prefix.size()},
      {const_cast<char*>(message.data()), message.size()},
      {const_cast<char*>("\n"), newline ? 1u : 0u},
  };
  std::lock_guard lock(lock_);
  writeAll(fd_, pieces);
}

void Logger::fatal(std::string_view message) {
  flushHeldLines();
  write(currentTimePrefix(), message, message.empty() || message.back() != '\n');
  ::_exit(1);
}

LineHold::LineHold(std::function<void()> firstHeld) : firstHeld_(std::move(firstHeld)), outer_(threadHold) {
  threadHold = this;
}

LineHold::~LineHold() {
  flush();
  threadHold = outer_;
}

void LineHold::hold(Logger& logger, std::string_view prefix, std::string_view message, bool newline) {
  if (logger_ != &logger) {
    flush();
    logger_ = &logger;
  }
  bool first = text_.empty();
  std::size_t at = text_.size();
  std::size_t end = at + prefix.size() + message.size() + (newline ? 1 : 0);
  // One growth for the three pieces. The size given to the operation is not
  // end when the text grows: GCC 12's library hands over the grown capacity.
  text_.resize_and_overwrite(end, [&](char* data, std::size_t) {
    char* out = std::copy(prefix.begin(), prefix.end(), data + at);
    out = std::copy(message.begin(), message.end(), out);
    if (newline) *out = '\n';
    return end;
  });
  if (text_.size() >= heldBytesLimit) {
    flush();
  } else if (first) {
    firstHeld_();
  }
}

void LineHold::flush() {
  if (text_.empty()) return;
  {
    std::lock_guard lock(logger_->lock_);
    writeAll(logger_->fd_, text_);
  }
  text_.clear();
  // A few very long lines leave no large buffer behind.
  if (text_.capacity() > 4 * heldBytesLimit) std::string().swap(text_);
}

void holdLines(bool hold) {
  if (threadHold == nullptr || threadHold->holding_ == hold) return;
  threadHold->flush();
  threadHold->holding_ = hold;
}

void flushHeldLines() {
  if (threadHold != nullptr) threadHold->flush();
}

bool linesHeld() { return threadHold != nullptr && !threadHold->text_.empty(); }

Logger& process() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

}  // namespace vantorel::log
