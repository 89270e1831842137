// Any bytes as a duration text: parsing never crashes, and whatever parses
// prints to a text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "internal/duration/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace duration = vantorel::duration;
  auto parsed = duration::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  if (parsed->count() == std::numeric_limits<std::int64_t>::min()) __builtin_trap();
  auto again = duration::parse(duration::format(*parsed));
  if (!again || *again != *parsed) __builtin_trap();
  return 0;
}
