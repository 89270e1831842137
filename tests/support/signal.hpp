// A one-shot event between a test and the threads it starts: raised once,
// awaited with a time limit, and when it was raised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vantorel::testing {

class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    at_ = Clock::now();
    changed_.notify_all();
  }

  // Whether it was raised within wait.
  bool await(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return raised_; });
  }

  // When it was raised, if it was.
  std::optional<Clock::time_point> at() {
    std::lock_guard lock(mutex_);
    if (!raised_) return std::nullopt;
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
  Clock::time_point at_{};
};

}  // namespace vantorel::testing
