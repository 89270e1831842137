#include "internal/httpd/server.hpp"

#include <algorithm>
#include <random>

#include <sched.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include "internal/httpd/connection.hpp"
#include "internal/httpd/listener.hpp"
#include "internal/httpd/server_state.hpp"
#include "internal/log/log.hpp"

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

void ServerState::startThreads() {
  constexpr std::string_view eventLoopFailure = "start event loop: ";
  // An event loop makes its descriptors (epoll, its wake-up eventfd, a
  // timerfd) with the first socket or timer made on it. Left to the first
  // connection, that is the start of an accept, whose failure is thrown out
  // of the accepting thread's event loop and ends the process. Made here for
  // every thread, running out of descriptors fails serving before it starts.
  for (auto& context : contexts) {
    error_code error = resourceError([&] {
      tcp::socket socket(*context);
      asio::steady_timer timer(*context);
    });
    if (error) {
      std::lock_guard lock(mutex);
      acceptFailure = errors::Error(std::string(eventLoopFailure) + systemText(error));
      return;
    }
  }
  for (auto& context : contexts) {
    threadWork.push_back(asio::make_work_guard(*context));
    running.fetch_add(1);
    threads.emplace_back([this, context = context.get()] {
      {
        // The request log lines of a turn of the loop go out together once
        // the handlers that the turn found ready have run, and then the
        // answers that waited for them.
        log::LineHold hold([context] { asio::post(*context, [] { Connection::sendDueAnswers(); }); });
        context->run();
        Connection::dropDueAnswers();
      }
      std::lock_guard lock(mutex);
      running.fetch_sub(1);
      changed.notify_all();
    });
  }
}

void ServerState::closeListeners() {
  std::lock_guard lock(mutex);
  if (!listening) return;
  listening = false;
  // A listener belongs to its thread's event loop, which a handler may be
  // holding; shutting the socket down stops it listening at once from any
  // thread: new connections are refused, and its accept loop ends when its
  // thread next runs. The socket itself is closed with the server.
  for (const auto& listener : listeners) ::shutdown(listener->native_handle(), SHUT_RD);
  changed.notify_all();
}

void ServerState::stopThreads() {
  threadWork.clear();
  for (auto& context : contexts) context->stop();
  std::unique_lock lock(mutex);
  // A thread still inside a handler cannot be stopped; the process is about
  // to end, so it is left to the exit rather than waited for.
  changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return running.load() == 0; });
}

Server::Server(Settings settings) : state_(std::make_unique<ServerState>(std::move(settings))) {
  unsigned threads = state_->settings.threads != 0 ? state_->settings.threads : defaultThreadCount();
  for (unsigned i = 0; i < threads; ++i) {
    // Each event loop runs on one thread, and every socket and timer on it
    // is used from that thread alone (the shutdown and the watchdog reach
    // it through posted work, which keeps its lock): its I/O needs no
    // locking.
    state_->contexts.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    state_->pools.push_back(std::make_unique<WorkspacePool>());
  }
  // Sized once: each connection keeps a reference to its thread's list.
  state_->connectionsOf.resize(threads);
  state_->acceptShares.setThreads(threads);
}

Server::~Server() {
  if (state_->threads.empty()) return;
  state_->stopThreads();
  if (state_->running.load() == 0) {
    for (std::thread& thread : state_->threads) thread.join();
    return;
  }
  for (std::thread& thread : state_->threads) thread.detach();
  // Threads that still run use the server's state until the process ends.
  (void)state_.release();
}

unsigned short Server::port() const { return state_->boundPort.load(); }

bool Server::workersAnswer(Clock::time_point deadline) const {
  // Shared with the no-ops, which may run long after a caller gave up.
  struct Probe {
    std::mutex mutex;
    std::condition_variable answered;
    std::size_t waiting = 0;
  };
  auto probe = std::make_shared<Probe>();
  probe->waiting = state_->contexts.size();
  for (auto& context : state_->contexts) {
    asio::post(*context, [probe] {
      std::lock_guard lock(probe->mutex);
      if (--probe->waiting == 0) probe->answered.notify_all();
    });
  }
  std::unique_lock lock(probe->mutex);
  return probe->answered.wait_until(lock, deadline, [&] { return probe->waiting == 0; });
}

std::expected<void, errors::Error> Server::listenAndServe() {
  ServerState& impl = *state_;
  if (impl.shuttingDown.load()) return {};
  auto listeners = listen(impl.contexts, impl.settings.address, impl.settings.keepAliveProbes);
  if (!listeners) return std::unexpected(listeners.error());
  {
    std::lock_guard lock(impl.mutex);
    // A shutdown that came while binding closes the new listeners again.
    if (impl.shuttingDown.load()) return {};
    impl.listeners = std::move(*listeners);
    impl.boundPort.store(impl.listeners.front()->local_endpoint().port());
  }
  impl.startThreads();
  std::unique_lock lock(impl.mutex);
  if (impl.acceptFailure) return std::unexpected(*impl.acceptFailure);
  // A shutdown that came meanwhile found nothing listening yet.
  if (impl.shuttingDown.load()) return {};
  impl.listening = true;
  lock.unlock();
  if (impl.settings.onListening) impl.settings.onListening(*this);
  for (std::size_t index = 0; index < impl.listeners.size(); ++index) {
    asio::co_spawn(*impl.contexts[index], acceptLoop(impl, index), asio::detached);
  }
  lock.lock();
  // Until the shutdown, or a listener's failure, closes the listeners.
  impl.changed.wait(lock, [&] { return !impl.listening; });
  if (impl.acceptFailure) return std::unexpected(*impl.acceptFailure);
  return {};
}

bool Server::shutdown(Clock::time_point limit) {
  ServerState& impl = *state_;
  {
    std::lock_guard lock(impl.mutex);
    impl.shuttingDown.store(true);
  }
  impl.closeListeners();

  std::minstd_rand random(std::random_device{}());
  auto interval = std::chrono::duration_cast<Clock::duration>(firstShutdownPollInterval);
  for (;;) {
    if (impl.openConnections.load() == 0) return true;
    Clock::time_point now = Clock::now();
    // Each thread goes through its own connections.
    for (std::size_t index = 0; index < impl.contexts.size(); ++index) {
      asio::post(*impl.contexts[index], [&open = impl.connectionsOf[index], now] {
        // closeIfIdle() never ends a connection at once, so the list holds
        // still while it is gone through.
        for (Connection* connection : open) connection->closeIfIdle(now);
      });
    }
    now = Clock::now();
    if (now >= limit) return false;
    auto jitter = Clock::duration(std::uniform_int_distribution<Clock::rep>(0, interval.count() / 10)(random));
    std::unique_lock lock(impl.mutex);
    impl.changed.wait_until(lock, std::min(limit, now + interval + jitter),
                            [&] { return impl.openConnections.load() == 0; });
    interval = std::min<Clock::duration>(interval * 2, longestShutdownPollInterval);
  }
}

}  // namespace vantorel::httpd
