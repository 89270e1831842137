// One serving thread: its event loop, the pool of workspaces and the open
// connections of that loop, its descriptor of the listening socket and its
// index in the accept shares. A connection lives on the worker that
// accepted it, so what the worker keeps needs no lock. Private to the
// server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "internal/httpd/listener.hpp"
#include "internal/httpd/workspace.hpp"

namespace vantorel::httpd {

class Connection;

// A connection's place in the list of its worker's open connections, which
// taking it on and letting it go change without allocating.
struct OpenEntry {
  OpenEntry* previous = nullptr;
  OpenEntry* next = nullptr;
};

class Worker {
 public:
  using Clock = std::chrono::steady_clock;

  // turnEnd: the server's turn-end work, or an empty function.
  Worker(std::size_t index, const std::function<void()>& turnEnd);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::size_t index() const { return index_; }
  boost::asio::io_context& loop() { return loop_; }
  WorkspacePool& pool() { return pool_; }

  // The worker's descriptor of the listening socket, once the server listens.
  Listener& listener() { return *listener_; }
  void setListener(std::unique_ptr<Listener> listener) { listener_ = std::move(listener); }
  bool listens() const { return listener_ != nullptr; }

  // On the worker's thread, as a connection begins and ends.
  void opened(Connection& connection);
  void closed(Connection& connection);
  // How many connections the worker serves: work is left for the end of a
  // turn only where several share it.
  std::size_t connections() const { return openCount_; }

  // On the worker's thread: whether the end of this turn is to run the
  // turn-end work, and that work done now, where it cannot wait.
  bool turnEndWanted() const { return turnEndWanted_; }
  void finishTurn();
  // awaitTurnEnd() of a handler on this worker.
  bool wantTurnEnd();

  // From any thread: the worker closes those of its connections that wait
  // for a request, or have waited too long for their first, as of now.
  void closeIdleConnections(Clock::time_point now);

  // Runs the event loop on the calling thread until it is stopped.
  void run();

 private:
  // In this order: the listener goes before its loop, and the loop's
  // connections, destroyed with it, still find the pool and the list.
  std::size_t index_;
  const std::function<void()>& turnEnd_;
  bool turnEndWanted_ = false;
  OpenEntry* firstOpen_ = nullptr;
  std::size_t openCount_ = 0;
  WorkspacePool pool_;
  boost::asio::io_context loop_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace vantorel::httpd
