// The memory that the read buffers of unfinished request heads may hold in
// all, shared by every connection of a server: each head may be near a MiB,
// and clients that send most of one and stall would otherwise take as much
// memory as they have connections. Private to the server.
#pragma once

#include <atomic>
#include <cstddef>

namespace vantorel::httpd {

class HeadMemory {
 public:
  explicit HeadMemory(std::size_t limit) : limit_(limit) {}
  HeadMemory(const HeadMemory&) = delete;
  HeadMemory& operator=(const HeadMemory&) = delete;

  // Takes bytes for a head; false, taking nothing, when the heads would then
  // hold more than the limit.
  bool take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void giveBack(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // What one unfinished head holds of the memory, given back when it ends.
  class Share {
   public:
    explicit Share(HeadMemory& memory) : memory_(memory) {}
    ~Share() { memory_.giveBack(held_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Makes the share cover a buffer of capacity bytes; false, when that
    // would pass the limit, with the share as it was.
    bool cover(std::size_t capacity) {
      if (capacity <= held_) return true;
      if (!memory_.take(capacity - held_)) return false;
      held_ = capacity;
      return true;
    }

   private:
    HeadMemory& memory_;
    std::size_t held_ = 0;
  };

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

}  // namespace vantorel::httpd
