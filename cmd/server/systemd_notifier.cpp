#include "cmd/server/systemd_notifier.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace vantorel {

namespace {

using Clock = std::chrono::steady_clock;

// What `systemctl status` shows, beside the state systemd keeps itself.
constexpr std::string_view servingStatus = "Serving HTTP on port {}";
constexpr std::string_view stuckStatus = "A worker thread does not answer; watchdog pings withheld";
constexpr std::string_view stoppingStatus = "Shutting down: finishing running requests";

// libsystemd and the libraries it needs take about a MiB of every process
// that maps them, so it is loaded only where systemd is listening.
constexpr const char* libsystemdName = "libsystemd.so.0";

}  // namespace

struct SystemdNotifier::Library {
  void* handle = nullptr;
  decltype(&sd_notify) notify = nullptr;
  decltype(&sd_watchdog_enabled) watchdogEnabled = nullptr;

  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

SystemdNotifier::SystemdNotifier() {
  // sd_notify() does nothing without the socket either; looking first keeps
  // the library unloaded and the watchdog thread unstarted where nobody
  // listens.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  auto library = std::make_unique<Library>();
  library->handle = dlopen(libsystemdName, RTLD_NOW | RTLD_LOCAL);
  if (library->handle != nullptr) {
    library->notify = reinterpret_cast<decltype(&sd_notify)>(dlsym(library->handle, "sd_notify"));
    library->watchdogEnabled =
        reinterpret_cast<decltype(&sd_watchdog_enabled)>(dlsym(library->handle, "sd_watchdog_enabled"));
  }
  if (library->notify == nullptr || library->watchdogEnabled == nullptr) {
    const char* reason = dlerror();
    loadError_ = reason != nullptr ? reason : std::string(libsystemdName) + ": sd_notify missing";
    return;
  }
  library_ = std::move(library);
  std::uint64_t usec = 0;
  if (library_->watchdogEnabled(0, &usec) > 0) watchdogInterval_ = std::chrono::microseconds(usec);
}

void SystemdNotifier::notify(const std::string& state) const { library_->notify(0, state.c_str()); }

SystemdNotifier::~SystemdNotifier() { stop(); }

void SystemdNotifier::ready(httpd::Server& server) {
  if (!library_) return;
  notify("READY=1\nSTATUS=" + fmt::format(servingStatus, server.port()));
  if (watchdogInterval_.count() > 0) {
    watchdog_ = std::thread(&SystemdNotifier::watch, this, std::ref(server), watchdogInterval_ / 2);
  }
}

void SystemdNotifier::stopping() {
  if (!library_) return;
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  notify("STOPPING=1\nSTATUS=" + std::string(stoppingStatus));
}

void SystemdNotifier::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
}

void SystemdNotifier::watch(httpd::Server& server, std::chrono::microseconds period) {
  // A ping at most period * 1.5 after the one before while the loops
  // answer, well inside the interval of 2 * period.
  const auto answerWithin = period / 2;
  bool answering = true;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Clock::time_point start = Clock::now();
    lock.unlock();
    bool answered = server.workersAnswer(start + answerWithin);
    lock.lock();
    if (stopping_) break;
    if (answered) {
      notify(answering ? "WATCHDOG=1" : "WATCHDOG=1\nSTATUS=" + fmt::format(servingStatus, server.port()));
    } else if (answering) {
      notify("STATUS=" + std::string(stuckStatus));
    }
    answering = answered;
    changed_.wait_until(lock, start + period, [&] { return stopping_; });
  }
}

}  // namespace vantorel
