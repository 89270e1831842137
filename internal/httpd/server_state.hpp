// What the server's workers, its accept loops and its connections share:
// the settings, the workers, the server's lifecycle (listening, shutting
// down, a failure of accepting) and the count of open connections. Private
// to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/errors/error.hpp"
#include "internal/httpd/head_memory.hpp"
#include "internal/httpd/listener.hpp"
#include "internal/httpd/server.hpp"
#include "internal/httpd/worker.hpp"

namespace vantorel::httpd {

class ServerState {
 public:
  using Clock = std::chrono::steady_clock;

  ServerState(Settings settings, unsigned threads);
  // The listeners go before the event loops, whose connections go with them.
  ~ServerState() { acceptShares_.stopWaking(); }
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const Settings& settings() const { return settings_; }
  std::size_t workerCount() const { return workers_.size(); }
  Worker& worker(std::size_t index) { return *workers_[index]; }
  HeadMemory& headMemory() { return headMemory_; }
  AcceptShares& acceptShares() { return acceptShares_; }
  AcceptPause& acceptPause() { return acceptPause_; }

  // Binds the listener, runs every worker's loop on a thread of its own and
  // starts the accept loops; then waits until the listeners close. Success
  // when a shutdown closed them, also when it came first.
  std::expected<void, errors::Error> serve(Server& server);
  unsigned short boundPort() const { return boundPort_.load(); }

  // From the shutdown's start on no connection is kept alive and no
  // listener is bound any more.
  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_relaxed); }
  // Marks the shutdown and closes the listeners; serve() then returns.
  void beginShutdown();
  // Waits until no connection is open or until; whether none is.
  bool awaitNoConnections(Clock::time_point until);

  // Accepting failed for good with error: serving ends with it.
  void acceptFailed(errors::Error error);

  // On a worker's thread, as a connection begins and ends.
  void connectionOpened(Worker& worker, Connection& connection);
  void connectionClosed(Worker& worker, Connection& connection);

  // Stops the workers' loops and waits a moment for their threads; a
  // thread still in a handler is left to the process's exit. Whether every
  // thread has stopped.
  bool stopWorkers();
  // Joins the threads, or detaches those that still run.
  void releaseThreads(bool stopped);

 private:
  // Makes every worker's loop whole, then runs each on a thread of its own;
  // a failure is left in acceptFailure_, and no thread runs then.
  void startWorkers();
  // Stops every listener, from any thread; serve() then returns.
  void closeListeners();

  const Settings settings_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<unsigned short> boundPort_{0};
  std::atomic<std::size_t> openConnections_{0};
  HeadMemory headMemory_;
  AcceptPause acceptPause_;
  // Outlives the workers, whose connections it counts.
  AcceptShares acceptShares_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // From serve()'s start of the accept loops until the shutdown, or a
  // listener's failure, closes them all.
  bool listening_ = false;
  std::optional<errors::Error> acceptFailure_;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> running_{0};
};

}  // namespace vantorel::httpd
