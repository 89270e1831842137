#include "internal/httpd/handler.hpp"

#include <algorithm>
#include <cstdlib>

namespace vantorel::httpd {

namespace {

constexpr std::string_view bodyTooLong = "request body: longer than the limit";

}  // namespace

Context::Done Context::done() const {
  if (cancelled_ != nullptr && cancelled_->load(std::memory_order_relaxed)) return Done::Cancelled;
  if (Clock::now() >= deadline_) return Done::DeadlineExceeded;
  return Done::No;
}

const void*& Context::slot(const void* key) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].key == key) return slots_[i].value;
  }
  // The stages of this service attach a handful of values; running out of
  // slots is a programming error, not a condition to handle.
  if (count_ == capacity) std::abort();
  slots_[count_] = {key, nullptr};
  return slots_[count_++].value;
}

void Request::reset() {
  method.clear();
  target.clear();
  path.clear();
  rawPath.clear();
  query.clear();
  proto.clear();
  protoMajor = 1;
  protoMinor = 1;
  host.clear();
  header.clear();
  remoteAddress.clear();
  body = nullptr;
  context.clear();
}

std::expected<std::string, errors::Error> Request::readWholeBody(std::size_t limit) {
  std::string whole;
  for (;;) {
    // One byte beyond the limit tells a body of exactly limit bytes from a
    // longer one.
    std::size_t room = std::min<std::size_t>(limit + 1 - whole.size(), 16384);
    std::size_t had = whole.size();
    whole.resize(had + room);
    auto got = readBody(std::span<char>(whole.data() + had, room));
    if (!got) return std::unexpected(got.error());
    whole.resize(had + *got);
    if (whole.size() > limit) return std::unexpected(errors::Error(std::string(bodyTooLong)));
    if (*got == 0) return whole;
  }
}

}  // namespace vantorel::httpd
