// Serving until SIGINT or SIGTERM: the signal watcher, the graceful
// shutdown with its limit, and the end of serving.
#pragma once

#include <chrono>
#include <string_view>
#include <thread>

#include <signal.h>

#include "cmd/server/systemd_notifier.hpp"
#include "internal/httpd/server.hpp"

namespace vantorel {

// How long running requests may take to finish after the first signal.
inline constexpr std::chrono::seconds shutdownLimit{5};

// How long, at most, the lines still waiting for a stalled log stream may
// take to go out once the shutdown has returned; never past its limit.
inline constexpr std::chrono::seconds lastLogChance{1};

// Takes SIGINT and SIGTERM from the moment it exists: the first one tells
// systemd that the hub is stopping and starts the graceful shutdown of the
// server; later ones are taken and ignored.
class SignalWatcher {
 public:
  SignalWatcher(httpd::Server& server, SystemdNotifier& notifier);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Returns once the shutdown that a signal started has returned: the
  // time at which its limit ends.
  std::chrono::steady_clock::time_point waitForShutdown();

 private:
  static void watch(sigset_t signals, httpd::Server* server, SystemdNotifier* notifier,
                    std::chrono::steady_clock::time_point* limitEnds);

  std::thread thread_;
  std::chrono::steady_clock::time_point limitEnds_;
};

// Starts the watcher, logs the listening line and serves. Returns once a
// signal's shutdown has returned, the notifier's watchdog has stopped and
// the logs have had their last chance; a bind or accept failure is fatal. The server's onListening tells the
// notifier that it is ready.
void serveUntilSignalled(httpd::Server& server, std::string_view port, SystemdNotifier& notifier);

}  // namespace vantorel
