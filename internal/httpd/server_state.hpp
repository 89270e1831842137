// What the server's threads, its listener and its connections share.
// Private to the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/errors/error.hpp"
#include "internal/httpd/server.hpp"
#include "internal/httpd/workspace.hpp"

namespace vantorel::httpd {

class Connection;

struct ServerState {
  explicit ServerState(Settings s) : settings(std::move(s)) {}

  // The event loop (and its pool) for the next connection, in turn.
  std::size_t nextContext() {
    std::size_t index = next;
    next = (next + 1) % contexts.size();
    return index;
  }

  // Makes every thread's event loop whole, then runs each on a thread of
  // its own; a failure is left in acceptFailure, and no thread runs then.
  void startThreads();
  void stopThreads();

  Settings settings;
  std::atomic<bool> shuttingDown{false};
  std::atomic<unsigned short> boundPort{0};

  std::mutex mutex;
  std::condition_variable changed;
  bool accepting = false;
  std::optional<errors::Error> acceptFailure;
  // Every open connection, for the shutdown to reach on its own thread.
  struct Registered {
    std::weak_ptr<Connection> connection;
    boost::asio::io_context* context;
  };
  std::unordered_map<Connection*, Registered> connections;

  // The listener has a context of its own, run by the thread that serves:
  // a handler that holds a connection thread must not hold up accepting.
  boost::asio::io_context acceptContext{1};
  // One io_context per thread: a connection lives on one thread, so its
  // state needs no lock.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  // One pool of workspaces per io_context, used only on its thread.
  std::vector<std::unique_ptr<WorkspacePool>> pools;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> threadWork;
  std::vector<std::thread> threads;
  std::atomic<unsigned> running{0};
  std::size_t next = 0;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
};

}  // namespace vantorel::httpd
