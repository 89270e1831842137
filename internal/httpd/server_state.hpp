// What the server's threads, its listener and its connections share.
// Private to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/errors/error.hpp"
#include "internal/httpd/head_memory.hpp"
#include "internal/httpd/listener.hpp"
#include "internal/httpd/server.hpp"
#include "internal/httpd/workspace.hpp"

namespace vantorel::httpd {

class Connection;

struct ServerState {
  explicit ServerState(Settings s) : settings(std::move(s)), headMemory(settings.headMemoryLimit) {}
  // The listeners are destroyed before the event loops, whose connections
  // are destroyed with them.
  ~ServerState() { acceptShares.stopWaking(); }
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Makes every thread's event loop whole, then runs each on a thread of
  // its own; a failure is left in acceptFailure, and no thread runs then.
  void startThreads();
  void stopThreads();
  // Stops every listener, from any thread; listenAndServe then returns.
  void closeListeners();

  Settings settings;
  std::atomic<bool> shuttingDown{false};
  std::atomic<unsigned short> boundPort{0};
  HeadMemory headMemory;

  std::mutex mutex;
  std::condition_variable changed;
  // The listeners listen: from listenAndServe's start of the accept loops
  // until the shutdown, or a listener's failure, closes them all.
  bool listening = false;
  std::optional<errors::Error> acceptFailure;
  // The open connections of each thread, touched only on that thread (the
  // shutdown reaches them through work posted there), and how many are open
  // in all.
  std::vector<std::unordered_set<Connection*>> connectionsOf;
  std::atomic<std::size_t> openConnections{0};
  // Outlives the event loops, whose connections it counts.
  AcceptShares acceptShares;

  // One io_context per thread: a connection lives on the thread that
  // accepted it, so its state needs no lock.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  // One listening socket, with a descriptor of it in each io_context: a new
  // connection goes to whichever thread accepts first.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> listeners;
  // One pool of workspaces per io_context, used only on its thread.
  std::vector<std::unique_ptr<WorkspacePool>> pools;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> threadWork;
  std::vector<std::thread> threads;
  std::atomic<unsigned> running{0};
  AcceptPause acceptPause;
};

}  // namespace vantorel::httpd
