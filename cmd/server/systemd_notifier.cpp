#include "cmd/server/systemd_notifier.hpp"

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

void notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

SystemdNotifier::SystemdNotifier() {
  // sd_notify() does nothing without the socket either; looking first keeps
  // the watchdog thread from starting where nobody listens.
  notifying_ = std::getenv("NOTIFY_SOCKET") != nullptr;
  std::uint64_t usec = 0;
  if (notifying_ && sd_watchdog_enabled(0, &usec) > 0) watchdogInterval_ = std::chrono::microseconds(usec);
}

SystemdNotifier::~SystemdNotifier() { stop(); }

void SystemdNotifier::ready(httpd::Server& server) {
  if (!notifying_) return;
  notify("READY=1\nSTATUS=" + fmt::format(servingStatus, server.port()));
  if (watchdogInterval_.count() > 0) {
    watchdog_ = std::thread(&SystemdNotifier::watch, this, std::ref(server), watchdogInterval_ / 2);
  }
}

void SystemdNotifier::stopping() {
  if (!notifying_) return;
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
