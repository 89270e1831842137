// What the hub tells systemd when it runs as a Type=notify service: ready
// once the listener is bound, alive while every worker thread's event loop
// answers, stopping once a signal has started the shutdown. Without
// systemd's notification socket in the environment it does nothing at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/httpd/server.hpp"

namespace vantorel {

class SystemdNotifier {
 public:
  // Reads the notification socket and the watchdog interval that systemd
  // gives a service in its environment, and loads libsystemd if there is a
  // socket.
  SystemdNotifier();
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  // READY=1 with a status line; with a watchdog interval set, a thread then
  // sends WATCHDOG=1 every half interval, each time only once every worker
  // loop of server has answered within a quarter interval. A worker that
  // stays stuck for about the interval thus gets the hub restarted.
  void ready(httpd::Server& server);

  // STOPPING=1: the pings end, since a draining hub stops answering by
  // design.
  void stopping();

  // Stops the watchdog thread and waits for it; the server it probes must
  // outlive this call. stopping() comes first.
  void stop();

  // Why libsystemd could not be loaded although systemd is listening;
  // empty when it was, or when nobody listens.
  const std::string& loadError() const { return loadError_; }

 private:
  struct Library;

  void notify(const std::string& state) const;
  void watch(httpd::Server& server, std::chrono::microseconds period);

  std::unique_ptr<Library> library_;
  std::string loadError_;
  std::chrono::microseconds watchdogInterval_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace vantorel
