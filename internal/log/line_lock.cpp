#include "internal/log/log.hpp"

#include <atomic>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantorel::log {

namespace {

// Pauses that take about as long as a write of one line.
constexpr int spinsBeforeSleeping = 2000;

// Sleeps while word holds value; returns at once when it no longer does.
void futexWait(std::atomic<int>& word, int value) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

void LineLock::lockContended() {
  for (int spin = 0; spin < spinsBeforeSleeping; ++spin) {
    int expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    pause();
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) futexWait(state_, 2);
}

void LineLock::wakeSleeper() { futexWakeOne(state_); }

}  // namespace vantorel::log
