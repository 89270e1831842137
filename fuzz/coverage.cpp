// Coverage for libFuzzer from g++: g++ instruments each basic block with a
// call to __sanitizer_cov_trace_pc, which this file turns into 8-bit
// counters (indexed by a hash of the caller's address) that libFuzzer reads.
// clang, which emits such counters itself, cannot build this code: its
// version here lacks the language support std::expected needs.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

constexpr std::size_t counterBits = 16;
alignas(64) std::uint8_t counters[std::size_t{1} << counterBits];

struct Registration {
  __attribute__((no_sanitize_coverage)) Registration() {
    __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
  }
} registration;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing spreads nearby addresses over the whole table.
  ++counters[(static_cast<std::uint64_t>(pc) * 0x9E3779B97F4A7C15ull) >> (64 - counterBits)];
}

// g++ also reports floating-point comparisons, which libFuzzer does not use.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
