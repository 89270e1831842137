#include "internal/httpd/server.hpp"

#include <algorithm>
#include <random>

#include <sched.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include "internal/httpd/connection.hpp"
#include "internal/httpd/listener.hpp"
#include "internal/httpd/server_state.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto firstShutdownPollInterval = std::chrono::milliseconds(1);
constexpr auto longestShutdownPollInterval = std::chrono::milliseconds(500);

unsigned defaultThreadCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  unsigned count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 0;
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max(count, 2u);
}

}  // namespace

ServerState::ServerState(Settings settings, unsigned threads)
    : settings_(std::move(settings)), headMemory_(settings_.headMemoryLimit) {
  acceptShares_.setThreads(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(i, settings_.turnEnd));
}

void ServerState::startWorkers() {
  constexpr std::string_view eventLoopFailure = "start event loop: ";
  // An event loop makes its descriptors (epoll, its wake-up eventfd, a
  // timerfd) with the first socket or timer made on it. Left to the first
  // connection, that is the start of an accept, whose failure is thrown out
  // of the accepting thread's event loop and ends the process. Made here for
  // every worker, running out of descriptors fails serving before it starts.
  for (auto& worker : workers_) {
    error_code error = resourceError([&] {
      tcp::socket socket(worker->loop());
      asio::steady_timer timer(worker->loop());
    });
    if (error) {
      std::lock_guard lock(mutex_);
      acceptFailure_ = errors::Error(std::string(eventLoopFailure) + systemText(error));
      return;
    }
  }
  for (auto& worker : workers_) {
    keepRunning_.push_back(asio::make_work_guard(worker->loop()));
    running_.fetch_add(1);
    threads_.emplace_back([this, worker = worker.get()] {
      worker->run();
      std::lock_guard lock(mutex_);
      running_.fetch_sub(1);
      changed_.notify_all();
    });
  }
}

std::expected<void, errors::Error> ServerState::serve(Server& server) {
  if (shuttingDown()) return {};
  std::vector<asio::io_context*> loops;
  for (auto& worker : workers_) loops.push_back(&worker->loop());
  auto listeners = listen(loops, settings_.address, settings_.keepAliveProbes);
  if (!listeners) return std::unexpected(listeners.error());
  {
    std::lock_guard lock(mutex_);
    // A shutdown that came while binding closes the new listeners again.
    if (shuttingDown()) return {};
    boundPort_.store((*listeners).front()->local_endpoint().port());
    for (std::size_t index = 0; index < workers_.size(); ++index) {
      workers_[index]->setListener(std::move((*listeners)[index]));
    }
  }
  startWorkers();
  std::unique_lock lock(mutex_);
  if (acceptFailure_) return std::unexpected(*acceptFailure_);
  // A shutdown that came meanwhile found nothing listening yet.
  if (shuttingDown()) return {};
  listening_ = true;
  lock.unlock();
  if (settings_.onListening) settings_.onListening(server);
  for (auto& worker : workers_) asio::co_spawn(worker->loop(), acceptLoop(*this, *worker), asio::detached);
  lock.lock();
  // Until the shutdown, or a listener's failure, closes the listeners.
  changed_.wait(lock, [&] { return !listening_; });
  if (acceptFailure_) return std::unexpected(*acceptFailure_);
  return {};
}

void ServerState::beginShutdown() {
  {
    std::lock_guard lock(mutex_);
    shuttingDown_.store(true);
  }
  closeListeners();
}

bool ServerState::awaitNoConnections(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, until, [&] { return openConnections_.load() == 0; });
}

void ServerState::acceptFailed(errors::Error error) {
  {
    std::lock_guard lock(mutex_);
    if (!acceptFailure_) acceptFailure_ = std::move(error);
  }
  // Serving ends: the other listeners close too.
  closeListeners();
}

void ServerState::connectionOpened(Worker& worker, Connection& connection) {
  worker.opened(connection);
  acceptShares_.opened(worker.index());
  openConnections_.fetch_add(1, std::memory_order_relaxed);
}

void ServerState::connectionClosed(Worker& worker, Connection& connection) {
  worker.closed(connection);
  acceptShares_.closed(worker.index());
  std::size_t left = openConnections_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Only a shutdown waits for the connections to close.
  if (left == 0 && shuttingDown_.load()) {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

void ServerState::closeListeners() {
  std::lock_guard lock(mutex_);
  if (!listening_) return;
  listening_ = false;
  // A listener belongs to its worker's event loop, which a handler may be
  // holding; shutting the socket down stops it listening at once from any
  // thread: new connections are refused, and its accept loop ends when its
  // thread next runs. The socket itself is closed with the server.
  for (auto& worker : workers_) {
    if (worker->listens()) ::shutdown(worker->listener().native_handle(), SHUT_RD);
  }
  changed_.notify_all();
}

bool ServerState::stopWorkers() {
  keepRunning_.clear();
  for (auto& worker : workers_) worker->loop().stop();
  std::unique_lock lock(mutex_);
  // A thread still inside a handler cannot be stopped; the process is about
  // to end, so it is left to the exit rather than waited for.
  return changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return running_.load() == 0; });
}

void ServerState::releaseThreads(bool stopped) {
  for (std::thread& thread : threads_) {
    if (stopped) {
      thread.join();
    } else {
      thread.detach();
    }
  }
}

Server::Server(Settings settings) {
  unsigned threads = settings.threads != 0 ? settings.threads : defaultThreadCount();
  state_ = std::make_unique<ServerState>(std::move(settings), threads);
}

Server::~Server() {
  bool stopped = state_->stopWorkers();
  state_->releaseThreads(stopped);
  // Threads that still run use the server's state until the process ends.
  if (!stopped) (void)state_.release();
}

unsigned short Server::port() const { return state_->boundPort(); }

bool Server::workersAnswer(Clock::time_point deadline) const {
  // Shared with the no-ops, which may run long after a caller gave up.
  struct Probe {
    std::mutex mutex;
    std::condition_variable answered;
    std::size_t waiting = 0;
  };
  auto probe = std::make_shared<Probe>();
  probe->waiting = state_->workerCount();
  for (std::size_t index = 0; index < state_->workerCount(); ++index) {
    asio::post(state_->worker(index).loop(), [probe] {
      std::lock_guard lock(probe->mutex);
      if (--probe->waiting == 0) probe->answered.notify_all();
    });
  }
  std::unique_lock lock(probe->mutex);
  return probe->answered.wait_until(lock, deadline, [&] { return probe->waiting == 0; });
}

std::expected<void, errors::Error> Server::listenAndServe() { return state_->serve(*this); }

bool Server::shutdown(Clock::time_point limit) {
  ServerState& state = *state_;
  state.beginShutdown();
  std::minstd_rand random(std::random_device{}());
  auto interval = std::chrono::duration_cast<Clock::duration>(firstShutdownPollInterval);
  for (;;) {
    if (state.awaitNoConnections(Clock::now())) return true;
    Clock::time_point now = Clock::now();
    for (std::size_t index = 0; index < state.workerCount(); ++index) state.worker(index).closeIdleConnections(now);
    now = Clock::now();
    if (now >= limit) return false;
    auto jitter = Clock::duration(std::uniform_int_distribution<Clock::rep>(0, interval.count() / 10)(random));
    if (state.awaitNoConnections(std::min(limit, now + interval + jitter))) return true;
    interval = std::min<Clock::duration>(interval * 2, longestShutdownPollInterval);
  }
}

}  // namespace vantorel::httpd
