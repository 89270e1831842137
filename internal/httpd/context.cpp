#include "internal/httpd/handler.hpp"

#include <cstdlib>

namespace vantorel::httpd {

Context::Done Context::done() const {
  if (cancelled_ != nullptr && cancelled_->load(std::memory_order_relaxed)) return Done::Cancelled;
  if (Clock::now() >= deadline_) return Done::DeadlineExceeded;
  return Done::No;
}

void Context::setSlot(const void* key, const void* value) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].key == key) {
      slots_[i].value = value;
      return;
    }
  }
  // The stages of this service attach a handful of values; running out of
  // slots is a programming error, not a condition to handle.
  if (count_ == capacity) std::abort();
  slots_[count_++] = {key, value};
}

}  // namespace vantorel::httpd
