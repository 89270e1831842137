#include "internal/log/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vantorel::log {

namespace {

// writev(2) through syscall(2) rather than the C library's wrapper: the
// wrapper is a thread cancellation point, and switching cancellation on and
// off around the call is most of its work, in a process that never cancels
// a thread.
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

// Backlog entries a writer hands the stream with one call.
constexpr int piecesPerWrite = 64;

std::size_t newlinesIn(std::span<const iovec> pieces) {
  std::size_t lines = 0;
  for (const iovec& piece : pieces) {
    lines += static_cast<std::size_t>(std::count(static_cast<const char*>(piece.iov_base),
                                                 static_cast<const char*>(piece.iov_base) + piece.iov_len, '\n'));
  }
  return std::max<std::size_t>(lines, 1);
}

}  // namespace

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

namespace {

std::mutex streamsMutex;
// The streams of never-blocking loggers, for the drains at the end.
std::vector<std::weak_ptr<Stream>> streams;

// The loss line's text for a count.
std::string lossText(const StallPolicy& policy, std::size_t count) {
  return fmt::format(fmt::runtime(policy.lossFormat), count);
}

}  // namespace

std::shared_ptr<Stream> sharedStream(int fd, StreamKind kind, dev_t device, ino_t inode) {
  std::lock_guard lock(streamsMutex);
  std::erase_if(streams, [](const std::weak_ptr<Stream>& stream) { return stream.expired(); });
  std::shared_ptr<Stream> shared;
  for (const std::weak_ptr<Stream>& known : streams) {
    std::shared_ptr<Stream> stream = known.lock();
    if (stream && stream->same(device, inode)) shared = stream;
  }
  if (!shared) {
    shared = std::make_shared<Stream>(fd, kind, device, inode);
    shared->startWriter();
    streams.push_back(shared);
  }
  return shared;
}

std::vector<std::shared_ptr<Stream>> knownStreams() {
  std::vector<std::shared_ptr<Stream>> known;
  std::lock_guard lock(streamsMutex);
  for (const std::weak_ptr<Stream>& stream : streams) {
    if (std::shared_ptr<Stream> live = stream.lock()) known.push_back(std::move(live));
  }
  return known;
}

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

}  // namespace vantorel::log
