#include "internal/log/log.hpp"

#include <cerrno>
#include <ctime>
#include <vector>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "internal/log/stream.hpp"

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

// The prefix changes once a second; working it out (a time zone lookup and
// a strftime) costs more than the rest of a request log line. A thread
// keeps the last one in plain storage, which it reaches without the
// initialisation guard and exit handler that a thread_local std::string
// needs.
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

// What a batch holds before it writes without waiting to be told; about a
// hundred request lines.
constexpr std::size_t batchBytesLimit = 16384;

// Never destroyed: a fatal line may come from any thread at any time.
std::vector<std::function<void()>>& beforeFatal() {
  static auto& actions = *new std::vector<std::function<void()>>;
  return actions;
}

// How long a fatal line and what waits before it may take to go out.
constexpr std::chrono::seconds fatalDrainLimit{1};

constexpr std::string_view processLossLine = "Process log: lines lost while standard error was not read: {}";
constexpr std::string_view requestLossLine = "Request log: lines lost while standard output was not read: {}";

}  // namespace

Logger::Logger(int fd) : fd_(fd), stream_(std::make_shared<Stream>(fd, StreamKind::blocking)) {}

Logger::~Logger() { stream_->leave(*this); }

void Logger::neverBlock(const StallPolicy& policy) {
  policy_ = policy;
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return;
  StreamKind kind = StreamKind::blocking;
  if (S_ISSOCK(status.st_mode)) {
    kind = StreamKind::socket;
  } else if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(fd_))) {
    if (reopenNonBlocking(fd_)) kind = StreamKind::nonBlocking;
  }
  if (kind == StreamKind::blocking) return;

  std::shared_ptr<Stream> shared = sharedStream(fd_, kind, status.st_dev, status.st_ino);
  stream_->leave(*this);
  stream_ = std::move(shared);
  stream_->join(*this);
}

void Logger::print(std::string_view message) {
  std::string_view prefix = currentTimePrefix();
  bool newline = message.empty() || message.back() != '\n';
  write(prefix, message, newline);
}

void Logger::write(std::string_view prefix, std::string_view message, bool newline) {
  // The three pieces go out with one system call per line, without copying
  // the line together first.
  iovec pieces[3] = {
      {const_cast<char*>(prefix.data()), prefix.size()},
      {const_cast<char*>(message.data()), message.size()},
      {const_cast<char*>("\n"), newline ? 1u : 0u},
  };
  std::lock_guard lock(stream_->lock_);
  stream_->put(*this, pieces);
}

void Logger::writeAtErrorPriority(std::string_view text) {
  std::string marked;
  if (policy_.errorPriorityPrefix) {
    marked = withErrorPriority(text);
    text = marked;
  }
  iovec piece{const_cast<char*>(text.data()), text.size()};
  std::lock_guard lock(stream_->lock_);
  stream_->put(*this, {&piece, 1});
}

void Logger::report(std::string_view text) { writeAtErrorPriority(text); }

void Logger::fatal(std::string_view message) {
  for (const std::function<void()>& action : beforeFatal()) action();
  std::string line(currentTimePrefix());
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  writeAtErrorPriority(line);
  drainStreams(Clock::now() + fatalDrainLimit);
  ::_exit(1);
}

void drainStreams(Clock::time_point deadline) {
  std::vector<std::shared_ptr<Stream>> draining = knownStreams();
  // A loss line told while one stream drains goes to another, which may be
  // drained before it: twice round.
  for (int round = 0; round < 2; ++round) {
    for (const std::shared_ptr<Stream>& stream : draining) stream->drain(deadline);
  }
}

void LineBatch::add(std::string_view message) {
  std::string_view prefix = currentTimePrefix();
  bool newline = message.empty() || message.back() != '\n';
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
  if (text_.size() >= batchBytesLimit) write();
}

void LineBatch::write() {
  if (text_.empty()) return;
  {
    iovec piece{text_.data(), text_.size()};
    std::lock_guard lock(logger_.stream_->lock_);
    logger_.stream_->put(logger_, {&piece, 1});
  }
  text_.clear();
  // A few very long lines leave no large buffer behind.
  if (text_.capacity() > 4 * batchBytesLimit) std::string().swap(text_);
}

void runBeforeFatal(std::function<void()> action) { beforeFatal().push_back(std::move(action)); }

// Never destroyed: the last lines of a process, from whichever thread,
// find their logger still there.
Logger& process() {
  static Logger& logger = *new Logger(STDERR_FILENO);
  return logger;
}

Logger& requests() {
  static Logger& logger = *new Logger(STDOUT_FILENO);
  return logger;
}

void neverBlockOnStandardStreams() {
  bool journal = isJournalStream(STDERR_FILENO);
  process().neverBlock(StallPolicy{.lossFormat = processLossLine, .errorPriorityPrefix = journal});
  requests().neverBlock(StallPolicy{.lossLog = &process(), .lossFormat = requestLossLine});
}

}  // namespace vantorel::log
