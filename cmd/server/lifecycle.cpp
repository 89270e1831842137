#include "cmd/server/lifecycle.hpp"

#include <algorithm>

#include "internal/log/log.hpp"

namespace vantorel {

namespace {

constexpr std::string_view shuttingDownLine = "Shutting down server...";

}  // namespace

SignalWatcher::SignalWatcher(httpd::Server& server, SystemdNotifier& notifier) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked, the two signals wait for the watcher instead of ending the
  // process; every thread started from here on inherits the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  thread_ = std::thread(&SignalWatcher::watch, signals, &server, &notifier, &limitEnds_);
}

SignalWatcher::~SignalWatcher() {
  // Only reached after waitForShutdown(), or on a path that ends the
  // process at once: never wait for a signal that may not come.
  if (thread_.joinable()) thread_.detach();
}

std::chrono::steady_clock::time_point SignalWatcher::waitForShutdown() {
  thread_.join();
  return limitEnds_;
}

void SignalWatcher::watch(sigset_t signals, httpd::Server* server, SystemdNotifier* notifier,
                          std::chrono::steady_clock::time_point* limitEnds) {
  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  // The line never waits for its stream: the limit runs from here.
  log::process().print(shuttingDownLine);
  *limitEnds = std::chrono::steady_clock::now() + shutdownLimit;
  notifier->stopping();
  // Later signals stay pending, never read: they change nothing.
  server->shutdown(*limitEnds);
}

void serveUntilSignalled(httpd::Server& server, std::string_view port, SystemdNotifier& notifier) {
  SignalWatcher watcher(server, notifier);
  log::process().printf("Server listening on port {}", port);
  auto served = server.listenAndServe();
  if (!served) log::process().fatalf("Server failed: {}", served.error().text());
  auto limitEnds = watcher.waitForShutdown();
  notifier.stop();
  log::drainStreams(std::min(std::chrono::steady_clock::now() + lastLogChance, limitEnds));
}

}  // namespace vantorel
