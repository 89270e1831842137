/*
 * Pins down which texts resolve to which type and what values the conversions give, mostly with
 * tables of inputs and expected results. The near misses matter as much as the matches, since a
 * plain scalar that fits no type silently becomes a string.
 */
#include "internal/yaml/scalar.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vantorel::yaml {
namespace {

TEST(PlainTag, ResolvesEachImplicitType) {
  struct Case {
    std::string_view text;
    std::string_view tag;
  };
  // Null, boolean and special float words match in fixed spellings, so "nULL", "tRUE" and ".iNf"
  // are strings. "99999999999999999999999" is still an integer: its size matters when the value is
  // asked for, not when the tag is chosen.
  const Case cases[] = {
      {"", nullTag}, {"~", nullTag}, {"null", nullTag}, {"Null", nullTag}, {"NULL", nullTag},
      {"nULL", strTag}, {"nil", strTag},
      {"true", boolTag}, {"True", boolTag}, {"TRUE", boolTag}, {"false", boolTag},
      {"False", boolTag}, {"FALSE", boolTag}, {"tRUE", strTag},
      {"yes", strTag}, {"no", strTag}, {"on", strTag}, {"off", strTag}, {"y", strTag},
      {"0", intTag}, {"8080", intTag}, {"+12", intTag}, {"-12", intTag}, {"1_000", intTag},
      {"0x1F", intTag}, {"0xff_ff", intTag}, {"-0x10", intTag}, {"0o17", intTag}, {"017", intTag},
      {"0b1010", intTag}, {"00", intTag}, {"99999999999999999999999", intTag},
      {"08080", strTag},  // not octal, and no "." or exponent makes it a float
      {"0x", strTag}, {"0b", strTag}, {"0o", strTag}, {"0xg", strTag}, {"0b102", strTag},
      {"_1", strTag}, {"+", strTag}, {"-", strTag}, {"1 000", strTag},
      {"4.5", floatTag}, {"1e3", floatTag}, {"1E3", floatTag}, {".5", floatTag}, {"5.", floatTag},
      {"-1.5e-3", floatTag}, {"+.5", floatTag}, {"1e", strTag}, {".", strTag}, {"1.2.3", strTag},
      {".inf", floatTag}, {".Inf", floatTag}, {".INF", floatTag}, {"+.inf", floatTag},
      {"-.inf", floatTag}, {"-.Inf", floatTag}, {".nan", floatTag}, {".NaN", floatTag},
      {".NAN", floatTag}, {"+.nan", strTag}, {".iNf", strTag}, {"inf", strTag}, {"nan", strTag},
      {"2024-03-09", timestampTag}, {"2024-3-9", timestampTag}, {"2024-02-29", timestampTag},
      {"2023-02-29", strTag}, {"2024-13-01", strTag}, {"2024-03-32", strTag},
      {"2001-12-14t21:59:43.10-05:00", timestampTag}, {"2001-12-14 21:59:43.10 -5", timestampTag},
      {"2001-12-15T02:59:43.1Z", timestampTag}, {"2001-12-15 2:59:43", timestampTag},
      {"2001-12-15T25:00:00", strTag}, {"2001-12-15T02:59", strTag}, {"2024-03-09x", strTag},
      {"12024-03-09", strTag},
      {"15s", strTag}, {"1m30s", strTag}, {"-2s", strTag}, {"hello", strTag}, {"<<", strTag},
  };
  for (const Case& c : cases) {
    // Prints the text, because the two tags alone wouldn't show which entry failed.
    EXPECT_EQ(plainTag(c.text), c.tag) << "text: " << c.text;
  }
}

TEST(ParseInteger, ReadsEveryBaseAndSaturatesLargeMagnitudes) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;  // nullopt: above the signed 64-bit range
  };
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // The limits are tried from both sides. 9223372036854775808 is one above the signed maximum and
  // gives nullopt, while its negative is exactly the minimum. Anything lower also gives the
  // minimum.
  const Case cases[] = {
      {"0", 0}, {"42", 42}, {"-42", -42}, {"+42", 42}, {"1_000", 1000}, {"0x1F", 31},
      {"0xff_ff", 65535}, {"-0x10", -16}, {"0o17", 15}, {"017", 15}, {"0b1010", 10},
      {"9223372036854775807", max}, {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt}, {"99999999999999999999999", std::nullopt},
      {"-9223372036854775808", min}, {"-9223372036854775809", min},
      {"-99999999999999999999999", min},
  };
  for (const Case& c : cases) {
    std::optional<Integer> integer = parseInteger(c.text);
    // Stops the test on a text that doesn't parse, since the next check dereferences the result.
    ASSERT_TRUE(integer) << c.text;
    // Compares optionals, so an expected nullopt means that the integer was read but is too large
    // for int64_t.
    EXPECT_EQ(integer->toInt64(), c.value) << c.text;
  }
}

TEST(ParseFloat, ReadsNumbersAndSpecialValues) {
  EXPECT_EQ(parseFloat("4.9"), 4.9);
  EXPECT_EQ(parseFloat("-1.5e3"), -1500.0);
  EXPECT_EQ(parseFloat(".5"), 0.5);
  // Valid syntax beyond the range of double becomes infinity rather than a failure.
  EXPECT_EQ(parseFloat("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parseFloat("+.INF"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parseFloat("-.inf"), -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(parseFloat(".NaN"));
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*parseFloat(".NaN")));
  // An integer has no float syntax; a caller that wants 15 as a float has to go through
  // parseInteger.
  EXPECT_FALSE(parseFloat("15"));
  EXPECT_FALSE(parseFloat("1.5h"));
}

TEST(DecodeBase64, DecodesPaddedTextAndIgnoresLineBreaks) {
  EXPECT_EQ(decodeBase64("OTA5MA=="), "9090");
  EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
  // Eight symbols remain once the line breaks are dropped, which makes two full groups and six
  // bytes.
  EXPECT_EQ(decodeBase64("aGVs\nbG8h\r\n"), "hello!");
  // Success with no bytes, as opposed to the nullopt of the failures below.
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_FALSE(decodeBase64("aGVsbG8"));    // padding missing
  EXPECT_FALSE(decodeBase64("aGV sbG8="));  // blanks are not line breaks
  EXPECT_FALSE(decodeBase64("a=Vs"));       // padding inside
  EXPECT_FALSE(decodeBase64("aGVs*G8="));
}

}  // namespace
}  // namespace vantorel::yaml
