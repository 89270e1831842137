// The listening socket, with a descriptor of it in each event loop, and the
// loop on each that accepts connections and serves them there, keeping the
// threads' shares even and pausing after accept errors. Private to the
// server.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "internal/errors/error.hpp"
#include "internal/httpd/server.hpp"

namespace vantorel::httpd {

class ServerState;
class Worker;

using Listener = boost::asio::ip::tcp::acceptor;

// Binds ":port" (a number or a name from the services database) on every
// local address, IPv6 taking IPv4 too or IPv4 alone where the system has no
// IPv6: one listening socket, with a descriptor of it on each of contexts.
// Accepted connections send keep-alive probes as the listener's set them.
std::expected<std::vector<std::unique_ptr<Listener>>, errors::Error> listen(
    std::span<boost::asio::io_context* const> loops, const std::string& address, const KeepAliveProbes& probes);

// Accepts on the worker's listener and serves each connection on the
// worker, until the listener is closed or accepting fails for good, which
// it reports to the server.
boost::asio::awaitable<void> acceptLoop(ServerState& server, Worker& worker);

// How many connections each thread serves, so that the threads' shares stay
// even. The threads accept from one queue, and the one free first takes the
// next connection; left at that, a burst of connects goes mostly to the
// thread that happens to be awake, and a kept-alive connection stays with
// its thread for good. So a thread that serves more than another by more
// than slack (two, or an eighth of what the other serves where that is
// more) leaves new connections to the others until one of its own closes,
// looking again meanwhile after 1 ms: after 1 ms again for as long as the
// threads take on connections, and otherwise twice as late each time up to
// a second, so that a hub idling with uneven shares seldom wakes. The
// thread serving fewest never waits: a connection is always taken. The
// slack grows with the shares so that a burst of hundreds of connects is
// taken in a few turns of the threads' loops rather than in hundreds.
class AcceptShares {
 public:
  static constexpr std::size_t slack = 2;
  static constexpr std::size_t relativeSlack = 8;
  static constexpr auto firstLook = std::chrono::milliseconds(1);
  static constexpr auto longestLook = std::chrono::seconds(1);

  void setThreads(std::size_t count);
  // Called on the thread itself.
  void opened(std::size_t thread) {
    threads_[thread].connections.fetch_add(1, std::memory_order_relaxed);
    opened_.fetch_add(1, std::memory_order_relaxed);
  }
  // How many connections all threads have taken on: while it grows, a
  // waiting thread looks again soon.
  std::uint64_t openedSoFar() const { return opened_.load(std::memory_order_relaxed); }
  // Called on the thread itself; ends its accept loop's wait for its share.
  void closed(std::size_t thread);
  bool aboveShare(std::size_t thread) const;
  // Before the server's state goes, while connections may still be
  // destroyed with their event loops: a close no longer reaches a wait.
  void stopWaking() { waking_ = false; }

  // While the accept loop of thread waits on timer for its share to fall.
  class Waiting {
   public:
    Waiting(AcceptShares& shares, std::size_t thread, boost::asio::steady_timer& timer);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    AcceptShares& shares_;
    std::size_t thread_;
  };

 private:
  struct alignas(64) Thread {
    std::atomic<std::size_t> connections{0};
    boost::asio::steady_timer* waiting = nullptr;  // used on the thread alone
  };
  std::unique_ptr<Thread[]> threads_;
  alignas(64) std::atomic<std::uint64_t> opened_{0};
  std::size_t count_ = 0;
  bool waking_ = true;
};

// The pause after an accept error, shared by every listener, so that the
// hub pauses and logs once however many of its threads accept: 5 ms at
// first, twice as long after each further error, at most 1 s.
class AcceptPause {
 public:
  using Clock = std::chrono::steady_clock;

  // How long to wait after an error; a pause that begins is logged.
  Clock::duration after(const std::string& address, const std::string& error);
  // After a connection was accepted by an accept begun at tried: when that
  // was after the latest pause began, a descriptor was free since, and the
  // next pause is the first again.
  void reset(Clock::time_point tried);

 private:
  std::mutex mutex_;
  Clock::time_point began_{};
  Clock::time_point until_{};
  Clock::duration length_ = first;
  std::atomic<bool> pausing_{false};

  static constexpr Clock::duration first = std::chrono::milliseconds(5);
  static constexpr Clock::duration longest = std::chrono::seconds(1);
};

// Runs make, which can fail only for want of a descriptor or of memory;
// the error it failed with, or none.
template <typename Make>
boost::system::error_code resourceError(Make&& make) {
  try {
    std::forward<Make>(make)();
    return {};
  } catch (const boost::system::system_error& failure) {
    return failure.code();
  } catch (const std::bad_alloc&) {
    return boost::system::error_code(ENOMEM, boost::system::system_category());
  }
}

// The system's text for an error, lower-case: "too many open files".
std::string systemText(const boost::system::error_code& error);

}  // namespace vantorel::httpd
