// Private to the log module: the streams loggers write to, with what waits
// while one stalls and the thread that writes it, and the registry that lets
// loggers on the same pipe, terminal or socket share one.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

#include "internal/log/log.hpp"

namespace vantorel::log {

using Clock = std::chrono::steady_clock;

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

  // Writes the pieces for owner, leaves them waiting, or counts them lost.
  // Under lock_.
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

// Replaces fd with a description of this process's own, in non-blocking
// mode, of what it leads to, so that no other process sharing the old one
// sees the change. False, and fd unchanged, where that cannot be done (no
// /proc, or a pipe that has no reader left).
bool reopenNonBlocking(int fd);

// The known stream that leads to device and inode, or else a new one on fd,
// its writer started, known from now on.
std::shared_ptr<Stream> sharedStream(int fd, StreamKind kind, dev_t device, ino_t inode);

// The streams of never-blocking loggers still in use, for the drains at the end.
std::vector<std::shared_ptr<Stream>> knownStreams();

}  // namespace vantorel::log
