/*
 * Checks duration parsing, formatting and deadline arithmetic, mostly from tables that pair an
 * input with the expected nanosecond count, text or kind of deadline. The parse and format tables
 * concentrate on unit borders and on the ends of the signed 64-bit range. A round trip over fixed
 * and pseudo-random values then ties the two directions together. Deadlines are tested twice, with
 * chosen start points for exact saturation and with the steady clock's real reading.
 */
#include "internal/duration/duration.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::duration {
namespace {

// 2^63 - 1 ns, or 2562047h47m16.854775807s. kMin lies one further from zero, so it has no positive
// counterpart: it can be formatted, but its text does not parse.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

struct ParseCase {
  std::string_view text;
  std::optional<std::int64_t> nanos;  // nullopt: must not parse
};

constexpr std::optional<std::int64_t> kNoParse = std::nullopt;

// Rows near a limit come in pairs, the last accepted value and the first rejected one. Two
// elements of 4611686018427387904 ns are 2^62 each and fit alone, but their sum is 2^63, one too
// many. "00" fails because a number without a unit is accepted only as the exact text "0", and
// "1.s5" because "1.s" is a complete element and the 5 after it lacks a unit. The last row gives
// its length explicitly so that the NUL byte is part of the text.
const ParseCase kParseCases[] = {
    // Zero, with and without sign or unit.
    {"0", 0},
    {"+0", 0},
    {"-0", 0},
    {"0s", 0},
    {"-0.0h", 0},
    // Every unit, including both micro signs.
    {"100ns", 100},
    {"7us", 7'000},
    {"1\xC2\xB5s", 1'000},
    {"1\xCE\xBCs", 1'000},
    {"250ms", 250'000'000},
    {"15s", 15 * kSecond},
    {"+5m", 5 * kMinute},
    {"2h", 2 * kHour},
    // Elements in sequence, repeated, and with leading zeros.
    {"1m30s", 90 * kSecond},
    {"1h1h", 2 * kHour},
    {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4'000'000 + 5'000 + 6},
    {"007s", 7 * kSecond},
    {"0000000000000000000000000001ns", 1},
    // Fractions: every number form, several elements, truncation toward zero.
    {"0.5us", 500},
    {"5.s", 5 * kSecond},
    {".5s", 500'000'000},
    {"1.25ms", 1'250'000},
    {"1.5h", 90 * kMinute},
    {"1.5h30.5m", 90 * kMinute + 30 * kMinute + 30 * kSecond},
    {"0.1h", 6 * kMinute},
    {"1.9999999999s", 1'999'999'999},
    {"0.9ns", 0},
    {"-1.5ns", -1},
    {"-1.5s", -1'500'000'000},
    {"0.333333333333333333333333h", 1'199'999'999'999},
    // 1 ns is 1/6e10 minute = 0.0000000000166...: the last of many digits
    // decides whether the value reaches it.
    {"0.00000000001666666666666666666666666667m", 1},
    {"0.00000000001666666666666666666666666666m", 0},
    // Magnitude limits, for both signs.
    {"9223372036854775807ns", kMax},
    {"-9223372036854775807ns", -kMax},
    {"9223372036854775808ns", kNoParse},
    {"-9223372036854775808ns", kNoParse},
    {"2562047h47m16.854775807s", kMax},
    {"-2562047h47m16.854775807s", -kMax},
    {"2562047h47m16.854775808s", kNoParse},
    {"-2562047h47m16.854775808s", kNoParse},
    {"9223372036854775.807us", kMax},
    {"9223372036854775.808us", kNoParse},
    {"2562048h", kNoParse},
    {"9223372036854775807ns1ns", kNoParse},
    {"4611686018427387904ns4611686018427387904ns", kNoParse},
    // These wrap to small values in 64-bit arithmetic: 2^64 + 1, and
    // 2^64 + 384 after scaling by the unit.
    {"18446744073709551617ns", kNoParse},
    {"18446744073709552us", kNoParse},
    {"99999999999999999999999999999h", kNoParse},
    // Malformed.
    {"", kNoParse},
    {"+", kNoParse},
    {"-", kNoParse},
    {"15", kNoParse},
    {"00", kNoParse},
    {"0s0", kNoParse},
    {"1m30", kNoParse},
    {"1S", kNoParse},
    {"1Ms", kNoParse},
    {"1 s", kNoParse},
    {" 1s", kNoParse},
    {"1s ", kNoParse},
    {"1sec", kNoParse},
    {"1d", kNoParse},
    {"1ps", kNoParse},
    {"1.s5", kNoParse},
    {"s", kNoParse},
    {".s", kNoParse},
    {".", kNoParse},
    {"1..5s", kNoParse},
    {"1.5.s", kNoParse},
    {"1,5s", kNoParse},
    {"1e3s", kNoParse},
    {"--1s", kNoParse},
    {"+-1s", kNoParse},
    {"1h-1m", kNoParse},
    {"1h+1m", kNoParse},
    {"1\xC2\xB5", kNoParse},
    {"1\xCE\xBC", kNoParse},
    {"1\xB5s", kNoParse},
    {"1\xC2s", kNoParse},
    {std::string_view("1s\0", 3), kNoParse},
};

TEST(Duration, Parse) {
  for (const ParseCase& c : kParseCases) {
    std::optional<Duration> got = parse(c.text);
    std::optional<std::int64_t> nanos;
    // Stays empty when parse rejects the text, so the one comparison below covers both a wrong
    // value and a wrong verdict.
    if (got) nanos = got->count();
    EXPECT_EQ(nanos, c.nanos) << '"' << c.text << '"';
  }
}

struct FormatCase {
  std::int64_t nanos;
  std::string_view text;
};

// Both sides of each change of unit appear, such as 999 and 1'000. 1'010 shows which zeros go: the
// remainder 10 is written as "010" and trimmed to "01", giving 1.01µs. kMin can stand here, since
// formatting negates it as an unsigned number.
const FormatCase kFormatCases[] = {
    {0, "0s"},
    {1, "1ns"},
    {999, "999ns"},
    {1'000, "1\xC2\xB5s"},
    {1'001, "1.001\xC2\xB5s"},
    {1'010, "1.01\xC2\xB5s"},
    {1'500, "1.5\xC2\xB5s"},
    {999'999, "999.999\xC2\xB5s"},
    {1'000'000, "1ms"},
    {1'000'001, "1.000001ms"},
    {250'000'000, "250ms"},
    {999'999'999, "999.999999ms"},
    {kSecond, "1s"},
    {1'500'000'000, "1.5s"},
    {kSecond + 1, "1.000000001s"},
    {59 * kSecond, "59s"},
    {kMinute, "1m0s"},
    {90 * kSecond, "1m30s"},
    {kHour, "1h0m0s"},
    {kHour + kSecond, "1h0m1s"},
    {kHour + 2 * kMinute + 3 * kSecond + 1, "1h2m3.000000001s"},
    {100 * kHour + 100'000'000, "100h0m0.1s"},
    {kMax, "2562047h47m16.854775807s"},
    {-1, "-1ns"},
    {-999, "-999ns"},
    {-1'000, "-1\xC2\xB5s"},
    {-1'500'000'000, "-1.5s"},
    {-90 * kSecond, "-1m30s"},
    {kMin, "-2562047h47m16.854775808s"},
};

TEST(Duration, Format) {
  for (const FormatCase& c : kFormatCases) {
    EXPECT_EQ(format(Duration(c.nanos)), c.text) << c.nanos << " ns";
  }
}

// The second append follows the first without a separator: appendFormatted adds nothing but the
// duration's own text, so spacing is up to the caller.
TEST(Duration, AppendKeepsExistingText) {
  std::string line = "GET / 200 ";
  appendFormatted(line, Duration(1'500));
  appendFormatted(line, Duration(-kHour));
  EXPECT_EQ(line, "GET / 200 1.5\xC2\xB5s-1h0m0s");
}

// kMin is left out because parse stops at a magnitude of 2^63 - 1. The generator's seed is fixed,
// so a failing value turns up again on the next run.
TEST(Duration, FormatThenParseGivesTheSameValue) {
  std::vector<std::int64_t> values = {
      1,         999,         1'000,       999'999,     1'000'000,
      kSecond - 1, kSecond,   kMinute - 1, kMinute,     kHour - 1,
      kHour,     kMax,        kMax - 1,
  };
  // Random magnitudes at every bit length, and the same rounded to whole
  // units so the trailing-zero trimming is exercised too.
  std::mt19937_64 random(20240611);
  for (int bits = 1; bits <= 63; ++bits) {
    for (int i = 0; i < 20; ++i) {
      // Keeps the top bits of the random word, so v is below 2^bits: 0 or 1 for one bit, at most
      // kMax for 63. A 64th bit would make the cast negative and could produce kMin, which cannot
      // be negated below.
      auto v = static_cast<std::int64_t>(random() >> (64 - bits));
      values.push_back(v);
      // Division drops the remainder: 1'234'567 becomes 1'234'000, which prints as 1.234ms instead
      // of 1.234567ms.
      values.push_back(v / 1'000 * 1'000);
      values.push_back(v / kSecond * kSecond);
      values.push_back(v / kMinute * kMinute);
    }
  }
  for (std::int64_t v : values) {
    for (std::int64_t signed_value : {v, -v}) {
      std::string text = format(Duration(signed_value));
      std::optional<Duration> back = parse(text);
      // Has to end the test on failure, because the next line dereferences the optional.
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(back->count(), signed_value) << text;
    }
  }
}

// What a deadline comes out as: the plain sum, the clock's far end, or the
// start itself.
enum class Ends { Sum, FarEnd, Start };

// One row drives both functions. Their expected results differ just where limit is zero or less.
struct DeadlineCase {
  std::int64_t now;  // nanoseconds since the clock's epoch
  std::int64_t limit;
  Ends orNever;  // deadlineOrNever
  Ends orNow;    // deadlineOrNow
};

// 9'223'372'036 s, the most whole seconds that fit, which leaves 854'775'807 ns up to kMax. A
// start half a second after the epoch therefore still gives a plain sum, and a start one second
// after it saturates.
constexpr std::int64_t kLargestWhole = 2562047 * kHour + 47 * kMinute + 16 * kSecond;  // "2562047h47m16s"

// A row may say Sum only if now + limit fits in 64 bits. Starts at or below zero need no
// saturation: kMin + kMax is -1. Where the sum is exactly kMax, as for 1 and kMax - 1, Sum and
// FarEnd name the same point, so either way of reaching it passes.
const DeadlineCase kDeadlineCases[] = {
    // A start near the epoch, as the steady clock's is.
    {0, kMax, Ends::Sum, Ends::Sum},
    {1, kMax, Ends::FarEnd, Ends::FarEnd},
    {1, kMax - 1, Ends::Sum, Ends::Sum},
    {-1, kMax, Ends::Sum, Ends::Sum},
    {kMin, kMax, Ends::Sum, Ends::Sum},
    {kHour, kLargestWhole, Ends::FarEnd, Ends::FarEnd},
    {kSecond, kLargestWhole, Ends::FarEnd, Ends::FarEnd},
    {kSecond / 2, kLargestWhole, Ends::Sum, Ends::Sum},
    {kHour, 15 * kSecond, Ends::Sum, Ends::Sum},
    {kHour, 1, Ends::Sum, Ends::Sum},
    // A start near the far end.
    {kMax, 1, Ends::FarEnd, Ends::FarEnd},
    {kMax, kMax, Ends::FarEnd, Ends::FarEnd},
    {kMax - 1, 1, Ends::Sum, Ends::Sum},
    {kMax - 1, 2, Ends::FarEnd, Ends::FarEnd},
    {kMax - kSecond, kSecond - 1, Ends::Sum, Ends::Sum},
    {kMax - kSecond, kLargestWhole, Ends::FarEnd, Ends::FarEnd},
    // Zero and below: no limit for the server, passed already for a request.
    {kHour, 0, Ends::FarEnd, Ends::Start},
    {kHour, -1, Ends::FarEnd, Ends::Start},
    {kHour, -kMax, Ends::FarEnd, Ends::Start},
    {kHour, kMin, Ends::FarEnd, Ends::Start},
    {0, kMin, Ends::FarEnd, Ends::Start},
    {kMin, kMin, Ends::FarEnd, Ends::Start},
    {kMax, kMin, Ends::FarEnd, Ends::Start},
    {kMax, 0, Ends::FarEnd, Ends::Start},
};

TEST(Duration, DeadlinesSaturateAtTheClocksFarEnd) {
  using Point = Clock::time_point;
  auto expected = [](const DeadlineCase& c, Ends ends) {
    switch (ends) {
      // Plain signed addition, undefined on overflow; it relies on the table marking overflowing
      // rows FarEnd.
      case Ends::Sum: return Point(Duration(c.now + c.limit));
      case Ends::FarEnd: return Point::max();
      case Ends::Start: return Point(Duration(c.now));
    }
    // Not reached for the three enumerators; it gives the lambda a result on the path after the
    // switch.
    return Point::min();
  };
  for (const DeadlineCase& c : kDeadlineCases) {
    Point now{Duration(c.now)};
    SCOPED_TRACE(format(Duration(c.limit)) + " from " + std::to_string(c.now) + " ns");
    // Compares counts instead of time points, so that a mismatch is printed as two numbers of
    // nanoseconds.
    EXPECT_EQ(deadlineOrNever(now, Duration(c.limit)).time_since_epoch().count(),
              expected(c, c.orNever).time_since_epoch().count());
    EXPECT_EQ(deadlineOrNow(now, Duration(c.limit)).time_since_epoch().count(),
              expected(c, c.orNow).time_since_epoch().count());
  }
}

// The clock's own present, for the largest and smallest durations a
// configuration can hold.
TEST(Duration, DeadlinesFromTheClocksPresentNeverLieInThePast) {
  // Read once and shared by the calls and the comparisons; with a second reading the equality with
  // now at the end would not hold.
  Clock::time_point now = Clock::now();
  for (std::string_view text : {"2562047h47m16.854775807s", "2562047h47m16s", "2000000h"}) {
    SCOPED_TRACE(text);
    Duration limit = *parse(text);
    // A sum that wrapped round would lie far before now. The margin of 1'000'000 hours is below
    // the smallest limit in the list, 2'000'000 hours, so it holds for a saturated deadline and a
    // plain sum alike.
    EXPECT_GT(deadlineOrNever(now, limit), now + std::chrono::hours(1'000'000));
    EXPECT_GT(deadlineOrNow(now, limit), now + std::chrono::hours(1'000'000));
  }
  // -kMax, the most negative duration that parses. The two functions read it in opposite ways: no
  // limit at all, or a deadline already reached.
  Duration smallest = *parse("-2562047h47m16.854775807s");
  EXPECT_EQ(deadlineOrNever(now, smallest), Clock::time_point::max());
  EXPECT_EQ(deadlineOrNow(now, smallest), now);
}

}  // namespace
}  // namespace vantorel::duration
