#include "internal/log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// What a batch holds before it writes without waiting to be told; about a
// hundred request lines.
constexpr std::size_t batchBytesLimit = 16384;

// Never destroyed: a fatal line may come from any thread at any time.
std::vector<std::function<void()>>& beforeFatal() {
  static auto& actions = *new std::vector<std::function<void()>>;
  return actions;
}

using Clock = std::chrono::steady_clock;

// How long a fatal line and what waits before it may take to go out.
constexpr std::chrono::seconds fatalDrainLimit{1};

// Backlog entries a writer hands the stream with one call.
constexpr int piecesPerWrite = 64;

constexpr std::string_view errorPriority = "<3>";

constexpr std::string_view processLossLine = "Process log: lines lost while standard error was not read: {}";
constexpr std::string_view requestLossLine = "Request log: lines lost while standard output was not read: {}";

std::size_t newlinesIn(std::span<const iovec> pieces) {
  std::size_t lines = 0;
  for (const iovec& piece : pieces) {
    lines += static_cast<std::size_t>(std::count(static_cast<const char*>(piece.iov_base),
                                                 static_cast<const char*>(piece.iov_base) + piece.iov_len, '\n'));
  }
  return std::max<std::size_t>(lines, 1);
}

// Replaces fd with a description of this process's own, in non-blocking
// mode, of what it leads to, so that no other process sharing the old one
// sees the change. False, and fd unchanged, where that cannot be done (no
// /proc, or a pipe that has no reader left).
bool reopenNonBlocking(int fd) {
  char path[32];
  auto end = fmt::format_to_n(path, sizeof path - 1, "/proc/self/fd/{}", fd).out;
  *end = '\0';
  int reopened = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (reopened < 0) return false;
  int descriptorFlags = ::fcntl(fd, F_GETFD);
  bool done = descriptorFlags >= 0 && ::dup3(reopened, fd, (descriptorFlags & FD_CLOEXEC) ? O_CLOEXEC : 0) == fd;
  ::close(reopened);
  return done;
}

}  // namespace

enum class StreamKind {
  blocking,     // written as ever: regular files and devices that never stall
  nonBlocking,  // a description of this process's own, in non-blocking mode
  socket,       // a socket, written with MSG_DONTWAIT
};

// One stream that loggers write to: its lock, and what waits for it while
// it stalls, with the thread that writes that when it takes more.
class Stream {
 public:
  Stream(int fd, StreamKind kind, dev_t device = 0, ino_t inode = 0)
      : fd_(fd), kind_(kind), device_(device), inode_(inode) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool same(dev_t device, ino_t inode) const { return device == device_ && inode == inode_; }
  bool blocking() const { return kind_ == StreamKind::blocking; }

  // Starts the thread that writes the backlog.
  void startWriter();
  void join(Logger& logger);
  void leave(Logger& logger);

  // Writes the pieces for owner, or leaves them waiting. Under lock_.
  void put(Logger& owner, std::span<iovec> pieces);

  // Lets the backlog go out until deadline or until nothing waits.
  void drain(Clock::time_point deadline);

  LineLock lock_;

 private:
  struct Waiting {
    Logger* owner;
    std::string text;
    std::size_t sent;
    Clock::time_point dropAt;
    std::size_t lines;
  };

  // What a turn of the writer found, and what it waits for next.
  struct Turn {
    std::vector<std::pair<Logger*, std::string>> losses;  // loss lines to be told now, and by whom
    bool backlog = false;
    bool lossesUntold = false;  // the stream has to flow before they are told
    bool broken = false;
    Clock::time_point nextDrop = Clock::time_point::max();
  };

  ssize_t tryWrite(const iovec* pieces, int count);
  void putInLines(Logger& owner, std::string_view text);
  void queue(Logger& owner, std::span<iovec> pieces, std::size_t sent);
  void queueLine(Logger& owner, std::string_view line, std::size_t sent, Clock::time_point dropAt);
  void dropExpired(Clock::time_point now);
  void dropAll();
  // Writes what it can of the backlog without blocking. Under lock_.
  Turn takeTurn(bool roomSeen, bool failureSeen);
  Turn turn(bool roomSeen, bool failureSeen);
  void wait(const Turn& turn, bool& roomSeen, bool& failureSeen);
  void run();

  int fd_;
  StreamKind kind_;
  dev_t device_;
  ino_t inode_;
  // Guarded by lock_.
  std::deque<Waiting> backlog_;
  std::size_t backlogBytes_ = 0;
  std::vector<Logger*> loggers_;
  bool broken_ = false;  // the stream failed: what it is given is lost
  bool stopping_ = false;
  int wake_ = -1;
  std::thread writer_;
};

namespace {

std::mutex streamsMutex;
// The streams of never-blocking loggers, for the drains at the end.
std::vector<std::weak_ptr<Stream>> streams;

// The loss line's text for a count.
std::string lossText(const StallPolicy& policy, std::size_t count) {
  return fmt::format(fmt::runtime(policy.lossFormat), count);
}

}  // namespace

Stream::~Stream() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    writer_.join();
  }
  if (wake_ >= 0) ::close(wake_);
}

void Stream::startWriter() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return;
  // Signals are for the threads that wait for them, never for this one.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  writer_ = std::thread(&Stream::run, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Stream::join(Logger& logger) {
  std::lock_guard lock(lock_);
  loggers_.push_back(&logger);
}

void Stream::leave(Logger& logger) {
  std::lock_guard lock(lock_);
  std::erase(loggers_, &logger);
  std::erase_if(backlog_, [&](const Waiting& waiting) { return waiting.owner == &logger && waiting.sent == 0; });
  for (Waiting& waiting : backlog_) {
    if (waiting.owner == &logger) waiting.owner = nullptr;
  }
}

// writev(2) and sendmsg(2) through syscall(2), for the reason writeVector()
// gives.
ssize_t Stream::tryWrite(const iovec* pieces, int count) {
  if (kind_ == StreamKind::socket) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::syscall(SYS_sendmsg, fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return ::syscall(SYS_writev, fd_, pieces, count);
}

void Stream::put(Logger& owner, std::span<iovec> pieces) {
  if (kind_ == StreamKind::blocking) {
    writeAll(fd_, pieces);
    return;
  }
  // Behind lines that wait, a line waits too: the order stays.
  if (!backlog_.empty()) {
    queue(owner, pieces, 0);
    return;
  }
  std::size_t length = 0;
  for (const iovec& piece : pieces) length += piece.iov_len;
  if (pieces.size() == 1 && length > PIPE_BUF) {
    putInLines(owner, {static_cast<const char*>(pieces[0].iov_base), length});
    return;
  }
  ssize_t written;
  do {
    written = tryWrite(pieces.data(), static_cast<int>(pieces.size()));
  } while (written < 0 && errno == EINTR);
  if (static_cast<std::size_t>(written) == length) return;
  if (written >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
    queue(owner, pieces, written > 0 ? static_cast<std::size_t>(written) : 0);
    return;
  }
  owner.failedLost_ += newlinesIn(pieces);
}

namespace {

// The longest run of whole lines at the start of text that a pipe takes
// all or nothing of; the first line whole where it alone is longer.
std::size_t atomicRun(std::string_view text) {
  std::size_t run = 0;
  while (run < text.size()) {
    std::size_t end = text.find('\n', run);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (run > 0 && next > PIPE_BUF) break;
    run = next;
  }
  return run;
}

}  // namespace

// Many held lines: a pipe takes a write of up to PIPE_BUF bytes whole or
// not at all, so runs of whole lines that fit leave no line half written.
void Stream::putInLines(Logger& owner, std::string_view text) {
  while (!text.empty()) {
    std::size_t run = atomicRun(text);
    iovec piece{const_cast<char*>(text.data()), run};
    ssize_t written;
    do {
      written = tryWrite(&piece, 1);
    } while (written < 0 && errno == EINTR);
    if (static_cast<std::size_t>(written) == run) {
      text.remove_prefix(run);
      continue;
    }
    iovec rest{const_cast<char*>(text.data()), text.size()};
    if (written >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      queue(owner, {&rest, 1}, written > 0 ? static_cast<std::size_t>(written) : 0);
    } else {
      owner.failedLost_ += newlinesIn({&rest, 1});
    }
    return;
  }
}

// Each line of the pieces waits on its own, so that each is dropped or
// written whole; sent bytes of them have gone out already.
void Stream::queue(Logger& owner, std::span<iovec> pieces, std::size_t sent) {
  std::string text;
  for (const iovec& piece : pieces) text.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  Clock::time_point dropAt = Clock::now() + owner.policy_.longestWait;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    if (sent < length) queueLine(owner, rest.substr(0, length), sent, dropAt);
    sent -= std::min(sent, length);
    rest.remove_prefix(length);
  }
}

void Stream::queueLine(Logger& owner, std::string_view line, std::size_t sent, Clock::time_point dropAt) {
  // A line that has begun to go out is always finished: never a torn line.
  if (sent == 0 && (backlogBytes_ + line.size() > owner.policy_.backlogLimit || !writer_.joinable())) {
    ++owner.stalledLost_;
    return;
  }
  bool first = backlog_.empty();
  backlog_.push_back(Waiting{&owner, std::string(line), sent, dropAt, 1});
  backlogBytes_ += line.size();
  if (first) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void Stream::dropExpired(Clock::time_point now) {
  auto from = backlog_.begin();
  if (from != backlog_.end() && from->sent > 0) ++from;
  auto to = from;
  // Lines wait in the order they were logged: the expired ones come first.
  while (to != backlog_.end() && to->dropAt <= now) {
    if (to->owner != nullptr) to->owner->stalledLost_ += to->lines;
    backlogBytes_ -= to->text.size();
    ++to;
  }
  backlog_.erase(from, to);
}

void Stream::dropAll() {
  for (Waiting& waiting : backlog_) {
    if (waiting.owner != nullptr) waiting.owner->failedLost_ += waiting.lines;
  }
  backlog_.clear();
  backlogBytes_ = 0;
}

Stream::Turn Stream::takeTurn(bool roomSeen, bool failureSeen) {
  Turn result;
  dropExpired(Clock::now());
  bool flowed = roomSeen;
  if (failureSeen && backlog_.empty()) broken_ = true;
  while (!backlog_.empty() && !broken_) {
    iovec pieces[piecesPerWrite];
    int count = 0;
    std::size_t asked = 0;
    for (auto it = backlog_.begin(); it != backlog_.end() && count < piecesPerWrite; ++it, ++count) {
      std::size_t left = it->text.size() - it->sent;
      // Whole lines that fit PIPE_BUF together go out whole or not at all.
      if (count > 0 && asked + left > PIPE_BUF) break;
      pieces[count] = {it->text.data() + it->sent, left};
      asked += left;
    }
    ssize_t written = tryWrite(pieces, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      broken_ = true;
      break;
    }
    flowed = true;
    auto done = static_cast<std::size_t>(written);
    while (done > 0) {
      Waiting& front = backlog_.front();
      std::size_t step = std::min(done, front.text.size() - front.sent);
      front.sent += step;
      done -= step;
      if (front.sent == front.text.size()) {
        backlogBytes_ -= front.text.size();
        backlog_.pop_front();
      }
    }
    if (static_cast<std::size_t>(written) < asked) break;
  }
  if (broken_) {
    // Nothing flows on a failed stream again: its losses are never told.
    dropAll();
    for (Logger* logger : loggers_) {
      logger->failedLost_ += logger->stalledLost_;
      logger->stalledLost_ = 0;
    }
  }
  result.backlog = !backlog_.empty();
  result.broken = broken_;
  if (!result.backlog) {
    for (Logger* logger : loggers_) {
      if (logger->stalledLost_ == 0) continue;
      if (flowed) {
        Logger* teller = logger->policy_.lossLog != nullptr ? logger->policy_.lossLog : logger;
        result.losses.emplace_back(teller, lossText(logger->policy_, logger->stalledLost_));
        logger->stalledLost_ = 0;
      } else {
        result.lossesUntold = true;
      }
    }
  }
  for (const Waiting& waiting : backlog_) {
    if (waiting.sent == 0) {
      result.nextDrop = waiting.dropAt;
      break;
    }
  }
  return result;
}

Stream::Turn Stream::turn(bool roomSeen, bool failureSeen) {
  std::lock_guard lock(lock_);
  return takeTurn(roomSeen, failureSeen);
}

// Until the wake-up, room in a stream that has lines or losses waiting, or
// the next line's drop.
void Stream::wait(const Turn& turn, bool& roomSeen, bool& failureSeen) {
  pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLOUT, 0}};
  bool watchStream = (turn.backlog || turn.lossesUntold) && !turn.broken;
  Clock::time_point until = turn.backlog ? turn.nextDrop : Clock::time_point::max();
  int timeout = -1;
  if (until != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }
  int ready = ::poll(fds, watchStream ? 2 : 1, timeout);
  roomSeen = false;
  failureSeen = false;
  if (ready <= 0) return;
  if (fds[0].revents & POLLIN) {
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
  }
  if (watchStream) {
    roomSeen = (fds[1].revents & POLLOUT) != 0;
    failureSeen = (fds[1].revents & (POLLERR | POLLHUP)) != 0;
  }
}

void Stream::run() {
  bool roomSeen = false;
  bool failureSeen = false;
  for (;;) {
    Turn result;
    {
      std::lock_guard lock(lock_);
      if (stopping_) return;
      result = takeTurn(roomSeen, failureSeen);
    }
    for (const auto& [teller, line] : result.losses) teller->print(line);
    wait(result, roomSeen, failureSeen);
  }
}

void Stream::drain(Clock::time_point deadline) {
  if (blocking()) return;
  bool roomSeen = false;
  bool failureSeen = false;
  for (;;) {
    Turn result = turn(roomSeen, failureSeen);
    for (const auto& [teller, line] : result.losses) teller->print(line);
    if (!result.backlog || result.broken || Clock::now() >= deadline) return;
    pollfd room{fd_, POLLOUT, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, result.nextDrop) - Clock::now());
    int ready = ::poll(&room, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60000)));
    roomSeen = ready > 0 && (room.revents & POLLOUT) != 0;
    failureSeen = ready > 0 && (room.revents & (POLLERR | POLLHUP)) != 0;
  }
}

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

  std::lock_guard lock(streamsMutex);
  std::erase_if(streams, [](const std::weak_ptr<Stream>& stream) { return stream.expired(); });
  std::shared_ptr<Stream> shared;
  for (const std::weak_ptr<Stream>& known : streams) {
    std::shared_ptr<Stream> stream = known.lock();
    if (stream && stream->same(status.st_dev, status.st_ino)) shared = stream;
  }
  if (!shared) {
    shared = std::make_shared<Stream>(fd_, kind, status.st_dev, status.st_ino);
    shared->startWriter();
    streams.push_back(shared);
  }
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
  std::vector<std::shared_ptr<Stream>> draining;
  {
    std::lock_guard lock(streamsMutex);
    for (const std::weak_ptr<Stream>& known : streams) {
      if (std::shared_ptr<Stream> stream = known.lock()) draining.push_back(std::move(stream));
    }
  }
  // A loss line told while one stream drains goes to another, which may be
  // drained before it: twice round.
  for (int round = 0; round < 2; ++round) {
    for (const std::shared_ptr<Stream>& stream : draining) stream->drain(deadline);
  }
}

std::string withErrorPriority(std::string_view text) {
  std::string marked;
  marked.reserve(text.size() + errorPriority.size() * 4);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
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
  if (deviceError != std::errc{} || deviceEnd != text.data() + colon || inodeError != std::errc{} ||
      inodeEnd != text.data() + text.size() || colon == 0 || colon + 1 == text.size()) {
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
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
