// Durations as written in the configuration ("1m30s", "250ms", "1.5h") and as
// printed in the request log for elapsed times, and the deadlines they set.
// Parsing is exact to the nanosecond and rejects anything that would not fit
// in a signed 64-bit count; a deadline never wraps round into the past.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::duration {

using Duration = std::chrono::nanoseconds;

// An optional sign, then "0" or a run of number+unit elements ("1h2.5m",
// units ns, us/µs/μs, ms, s, m, h). Fractions are truncated toward zero at
// the nanosecond. nullopt for malformed text or a magnitude above 2^63 - 1 ns.
std::optional<Duration> parse(std::string_view text);

// The shortest exact text in the largest fitting unit: "0s", "999ns",
// "1.5µs", "250ms", "1h0m0s", "-1m30.5s". parse() reads it back unchanged
// for every value except the most negative one.
std::string format(Duration d);

// format() appended to out; allocates nothing beyond out's own growth.
void appendFormatted(std::string& out, Duration d);

// Room for the longest text of format(): "-2562047h47m16.854775808s".
inline constexpr std::size_t formattedCapacity = 32;

// format() written into buffer; the text returned lies in it.
std::string_view formatInto(char (&buffer)[formattedCapacity], Duration d);

using Clock = std::chrono::steady_clock;

// The end of a time limit of the server's (read, write, idle): limit after
// start, or Clock::time_point::max() when that lies beyond the clock's
// range. A limit of zero or less means no limit: max() as well.
Clock::time_point deadlineOrNever(Clock::time_point start, Duration limit);

// A request's deadline: timeout after now, or Clock::time_point::max() when
// that lies beyond the clock's range. A timeout of zero or less gives a
// deadline that has already passed: now itself.
Clock::time_point deadlineOrNow(Clock::time_point now, Duration timeout);

}  // namespace vantorel::duration
