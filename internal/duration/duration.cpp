#include "internal/duration/duration.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vantorel::duration {
namespace {

// Both signs share this bound, so the most negative count never parses and
// negating the result cannot overflow.
constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::int64_t>::max();

constexpr std::uint64_t kMicro = 1'000;
constexpr std::uint64_t kMilli = 1'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// "ms" comes before "m": an element never starts with "s", so taking the
// longer name is never wrong.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", kMicro},
    {"\xC2\xB5s", kMicro},  // MICRO SIGN
    {"\xCE\xBCs", kMicro},  // GREEK SMALL LETTER MU
    {"ms", kMilli},
    {"s", kSecond},
    {"m", 60 * kSecond},
    {"h", 3600 * kSecond},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// floor(0.<digits> × unit). Multiplying the decimal from its last digit keeps
// the carry below unit and every step below 10 × unit, so any number of
// digits is exact; a cut-off would misround thirds of minutes and hours.
std::uint64_t fractionNanos(std::string_view digits, std::uint64_t unit) {
  std::uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry = (static_cast<std::uint64_t>(*it - '0') * unit + carry) / 10;
  }
  return carry;
}

// Writes value in decimal at p, which has room for the 20 digits of any
// value, and returns the end.
char* putNumber(char* p, std::uint64_t value) { return std::to_chars(p, p + 20, value).ptr; }

// Writes `width` digits of value and drops the trailing zeros with the point.
char* putFraction(char* p, std::uint64_t value, int width) {
  if (value == 0) return p;
  *p++ = '.';
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  char* end = p + width;
  while (end[-1] == '0') --end;
  return end;
}

// The clock counts in the same unit as a Duration, so adding one to a
// time point needs no conversion that could overflow by itself.
static_assert(std::is_same_v<Clock::duration, Duration>);

// from + step for a positive step, saturating at the clock's far end. From
// a start at or before the epoch no step can overflow, and after it the room
// left is itself a Duration.
Clock::time_point later(Clock::time_point from, Duration step) {
  if (from.time_since_epoch() > Duration::zero() && step >= Clock::time_point::max() - from) {
    return Clock::time_point::max();
  }
  return from + step;
}

}  // namespace

std::optional<Duration> parse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  if (text.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    std::uint64_t whole = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
      if (whole > (kMaxMagnitude - digit) / 10) return std::nullopt;
      whole = whole * 10 + digit;
    }
    bool hasDigits = i > 0;
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
      std::size_t start = ++i;
      while (i < text.size() && isDigit(text[i])) ++i;
      fraction = text.substr(start, i - start);
      hasDigits = hasDigits || !fraction.empty();
    }
    if (!hasDigits) return std::nullopt;

    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (text.substr(i).starts_with(candidate.name)) {
        unit = &candidate;
        break;
      }
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(i + unit->name.size());

    if (whole > kMaxMagnitude / unit->nanos) return std::nullopt;
    // At most kMaxMagnitude + unit, far from wrapping.
    std::uint64_t element = whole * unit->nanos + fractionNanos(fraction, unit->nanos);
    if (element > kMaxMagnitude - total) return std::nullopt;
    total += element;
  }
  auto count = static_cast<std::int64_t>(total);
  return Duration(negative ? -count : count);
}

std::string_view formatInto(char (&buffer)[formattedCapacity], Duration d) {
  // Longest text: "-2562047h47m16.854775808s", 25 characters. A number
  // starts at most 12 characters in, and putNumber needs room for 20 digits.
  char* p = buffer;

  std::int64_t count = d.count();
  // Unsigned negation is defined for the most negative count too.
  std::uint64_t magnitude = static_cast<std::uint64_t>(count);
  if (count < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;
  }

  if (magnitude == 0) {
    *p++ = '0';
    *p++ = 's';
    return {buffer, 2};
  }
  if (magnitude < kMicro) {
    p = putNumber(p, magnitude);
    *p++ = 'n';
    *p++ = 's';
  } else if (magnitude < kMilli) {
    p = putNumber(p, magnitude / kMicro);
    p = putFraction(p, magnitude % kMicro, 3);
    *p++ = '\xC2';
    *p++ = '\xB5';
    *p++ = 's';
  } else if (magnitude < kSecond) {
    p = putNumber(p, magnitude / kMilli);
    p = putFraction(p, magnitude % kMilli, 6);
    *p++ = 'm';
    *p++ = 's';
  } else {
    std::uint64_t seconds = magnitude / kSecond;
    std::uint64_t hours = seconds / 3600;
    std::uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) {
      p = putNumber(p, hours);
      *p++ = 'h';
    }
    if (hours > 0 || minutes > 0) {
      p = putNumber(p, minutes);
      *p++ = 'm';
    }
    p = putNumber(p, seconds % 60);
    p = putFraction(p, magnitude % kSecond, 9);
    *p++ = 's';
  }
  return {buffer, static_cast<std::size_t>(p - buffer)};
}

void appendFormatted(std::string& out, Duration d) {
  char buffer[formattedCapacity];
  out.append(formatInto(buffer, d));
}

std::string format(Duration d) {
  std::string out;
  appendFormatted(out, d);
  return out;
}

Clock::time_point deadlineOrNever(Clock::time_point start, Duration limit) {
  if (limit <= Duration::zero()) return Clock::time_point::max();
  return later(start, limit);
}

Clock::time_point deadlineOrNow(Clock::time_point now, Duration timeout) {
  if (timeout <= Duration::zero()) return now;
  return later(now, timeout);
}

}  // namespace vantorel::duration
