/*
 * Checks how a database path is split into a filename and typed settings, and the exact error text
 * each bad setting gives. The tests are table driven: a row's input goes to parsePath or
 * parseQuery, and the outcome is compared with the value or the whole error text beside it. Each
 * loop first asserts which side of the result is present, since reading the wrong one is
 * undefined; a failed assertion leaves the test, so its later rows don't run. The final test calls
 * parseQuery directly, looking at splitting and percent decoding apart from what the parameters
 * mean. The tests share no state.
 */
#include "internal/sqlite/parameters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::sqlite {
namespace {

// A plain path ends at the first "?" past its first character, even inside what looks like a
// directory name: "data/a?b/c.db" gives "data/a". In "?a.db?_txlock=immediate" the leading "?"
// stays and the second one cuts, giving "?a.db". A "file:" path keeps its query in the filename.
TEST(ParsePath, FilenameIsThePathBeforeTheQueryUnlessItIsAURI) {
  struct Case {
    std::string path;
    std::string filename;
  };
  const Case cases[] = {
      {"vantorel.db", "vantorel.db"},
      {"data/hub/vantorel.db?_txlock=immediate", "data/hub/vantorel.db"},
      {"vantorel.db?", "vantorel.db"},
      {"data/a?b/c.db", "data/a"},
      // A "?" in the first position begins no query part.
      {"?vantorel.db", "?vantorel.db"},
      {"?a.db?_txlock=immediate", "?a.db"},
      {"file:hub.db?mode=ro&_txlock=exclusive", "file:hub.db?mode=ro&_txlock=exclusive"},
      {"file:hub.db", "file:hub.db"},
      {":memory:", ":memory:"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto parameters = parsePath(c.path);
    // The streamed operands are evaluated only when the assertion fails, so error() is called only
    // on a result that holds an error.
    ASSERT_TRUE(parameters.has_value()) << c.path << ": " << parameters.error().text();
    EXPECT_EQ(parameters->filename, c.filename) << c.path;
  }
}

TEST(ParsePath, AcceptsTheValuesOfEachParameter) {
  struct Case {
    std::string query;
    Parameters expected;
  };
  // Builds an expected result from default Parameters plus one change, so a row states only what
  // its query should alter. Every other field is then compared with its default, which is how the
  // rows for ignored names and empty values prove that nothing was set.
  auto with = [](auto change) {
    Parameters p;
    p.filename = "x.db";
    change(p);
    return p;
  };
  const Case cases[] = {
      {"", with([](Parameters&) {})},
      {"vfs=unix-none", with([](Parameters& p) { p.vfs = "unix-none"; })},
      {"vfs=unix&vfs=unix", with([](Parameters& p) { p.vfs = "unix"; })},
      {"_time_format=sqlite", with([](Parameters& p) { p.timeFormat = "sqlite"; })},
      {"_time_format=datetime", with([](Parameters& p) { p.timeFormat = "datetime"; })},
      {"_time_integer_format=unix_nano", with([](Parameters& p) { p.timeIntegerFormat = "unix_nano"; })},
      {"_time_integer_format=unix_milli", with([](Parameters& p) { p.timeIntegerFormat = "unix_milli"; })},
      {"_timezone=UTC", with([](Parameters& p) { p.timezone = "UTC"; })},
      {"_timezone=Local", with([](Parameters& p) { p.timezone = "Local"; })},
      {"_timezone=Europe/Berlin", with([](Parameters& p) { p.timezone = "Europe/Berlin"; })},
      {"_timezone=Europe%2FBerlin", with([](Parameters& p) { p.timezone = "Europe/Berlin"; })},
      {"_txlock=deferred", with([](Parameters& p) { p.transactionLock = TransactionLock::deferred; })},
      {"_txlock=IMMEDIATE", with([](Parameters& p) { p.transactionLock = TransactionLock::immediate; })},
      {"_txlock=Exclusive", with([](Parameters& p) { p.transactionLock = TransactionLock::exclusive; })},
      {"_txlock=%49mmediate", with([](Parameters& p) { p.transactionLock = TransactionLock::immediate; })},
      // Only the first value counts, and an empty one counts as absent.
      {"_txlock=immediate&_txlock=bogus", with([](Parameters& p) { p.transactionLock = TransactionLock::immediate; })},
      {"_txlock=&_txlock=bogus", with([](Parameters&) {})},
      {"_timezone=&_time_format=", with([](Parameters&) {})},
      {"_inttotime=T", with([](Parameters& p) { p.intToTime = true; })},
      {"_inttotime=0", with([](Parameters& p) { p.intToTime = false; })},
      {"_texttotime=False", with([](Parameters& p) { p.textToTime = false; })},
      {"_texttotime=TRUE", with([](Parameters& p) { p.textToTime = true; })},
      // Names are matched exactly; unknown ones are ignored.
      {"_TXLOCK=bogus&cache=shared&mode=rwc", with([](Parameters&) {})},
      {"%5Ftxlock=exclusive", with([](Parameters& p) { p.transactionLock = TransactionLock::exclusive; })},
  };
  for (const Case& c : cases) {
    // The "x.db" here must match the filename set in the helper above, or every row fails.
    auto got = parsePath("x.db?" + c.query);
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error().text();
    // Fields are compared one by one so that a failure names the field that differs. A field added
    // to Parameters goes unchecked until it gets its own line here.
    EXPECT_EQ(got->filename, c.expected.filename) << c.query;
    EXPECT_EQ(got->vfs, c.expected.vfs) << c.query;
    EXPECT_EQ(got->pragmas, c.expected.pragmas) << c.query;
    EXPECT_EQ(got->timeFormat, c.expected.timeFormat) << c.query;
    EXPECT_EQ(got->timeIntegerFormat, c.expected.timeIntegerFormat) << c.query;
    EXPECT_EQ(got->timezone, c.expected.timezone) << c.query;
    EXPECT_EQ(got->transactionLock, c.expected.transactionLock) << c.query;
    EXPECT_EQ(got->intToTime, c.expected.intToTime) << c.query;
    EXPECT_EQ(got->textToTime, c.expected.textToTime) << c.query;
  }
}

// Whole texts are compared, so rewording a message means changing its row. The time zone rows also
// depend on the machine: /usr/share/zoneinfo must hold America as a directory and zone.tab as a
// file that is not zone data.
TEST(ParsePath, BadValuesGiveTheirErrorTexts) {
  // Shared ending of the boolean errors. The spellings are an exact list, not a match that ignores
  // case: "tRUE" is refused although "TRUE", "true" and "True" are taken.
  const std::string boolChoices = ", must be 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False";
  struct Case {
    std::string path;
    std::string text;
  };
  // Values are decoded first and then quoted with escapes: "+immediate" is reported as "
  // immediate" with its space, and %00 appears as \x00. Paths that begin with "file:" or "?" have
  // their parameters checked too.
  const Case cases[] = {
      {"x.db?vfs=a&vfs=b", "conflicting vfs query parameters: [a b]"},
      {"x.db?vfs=unix&vfs=unix&vfs=unix-none", "conflicting vfs query parameters: [unix unix unix-none]"},
      {"x.db?_time_format=iso", "unknown _time_format \"iso\""},
      {"x.db?_time_format=SQLITE", "unknown _time_format \"SQLITE\""},
      {"x.db?_time_integer_format=unix_second", "unknown _time_integer_format \"unix_second\""},
      {"x.db?_timezone=Mars/Olympus",
       "unknown _timezone \"Mars/Olympus\": open /usr/share/zoneinfo/Mars/Olympus: no such file or directory"},
      {"x.db?_timezone=utc", "unknown _timezone \"utc\": open /usr/share/zoneinfo/utc: no such file or directory"},
      {"x.db?_timezone=America", "unknown _timezone \"America\": read /usr/share/zoneinfo/America: is a directory"},
      {"x.db?_timezone=zone.tab",
       "unknown _timezone \"zone.tab\": /usr/share/zoneinfo/zone.tab: not a time zone file"},
      {"x.db?_timezone=../../../etc/passwd", "unknown _timezone \"../../../etc/passwd\": invalid time zone name"},
      {"x.db?_timezone=Europe/../../etc/passwd",
       "unknown _timezone \"Europe/../../etc/passwd\": invalid time zone name"},
      {"x.db?_timezone=/etc/localtime", "unknown _timezone \"/etc/localtime\": invalid time zone name"},
      {"x.db?_timezone=UTC%00", "unknown _timezone \"UTC\\x00\": invalid time zone name"},
      {"x.db?_txlock=bogus", "unknown _txlock \"bogus\""},
      {"x.db?_txlock=+immediate", "unknown _txlock \" immediate\""},
      {"x.db?_txlock=%22q%5C%0A", "unknown _txlock \"\\\"q\\\\\\n\""},
      {"?a.db?_txlock=bogus", "unknown _txlock \"bogus\""},
      {"file:x.db?cache=shared&_txlock=bogus", "unknown _txlock \"bogus\""},
      {"x.db?_inttotime=yes", "unknown _inttotime \"yes\"" + boolChoices},
      {"x.db?_inttotime=tRUE", "unknown _inttotime \"tRUE\"" + boolChoices},
      {"x.db?_texttotime=2", "unknown _texttotime \"2\"" + boolChoices},
      // Query syntax.
      {"x.db?_txlock=%zz", "invalid database path query: bad percent escape \"%zz\""},
      {"x.db?_txlock=immediate%4", "invalid database path query: bad percent escape \"%4\""},
      {"x.db?%=1", "invalid database path query: bad percent escape \"%\""},
      {"x.db?_txlock=immediate;_inttotime=1",
       "invalid database path query: semicolon in \"_txlock=immediate;_inttotime=1\" (parameters are joined by "
       "\"&\"; a \";\" in a value is written %3B)"},
  };
  for (const Case& c : cases) {
    auto parameters = parsePath(c.path);
    ASSERT_FALSE(parameters.has_value()) << c.path;
    EXPECT_EQ(parameters.error().text(), c.text) << c.path;
  }
}

// The cause's text is already part of the full message; this checks that it can also be reached by
// itself, without the "unknown _timezone" prefix. The null check has to be an ASSERT because the
// next line dereferences the pointer.
TEST(ParsePath, TimezoneErrorKeepsItsCause) {
  auto parameters = parsePath("x.db?_timezone=Mars/Olympus");
  ASSERT_FALSE(parameters.has_value());
  ASSERT_NE(parameters.error().cause(), nullptr);
  EXPECT_EQ(parameters.error().cause()->text(), "open /usr/share/zoneinfo/Mars/Olympus: no such file or directory");
}

TEST(ParsePath, PragmasRunBusyTimeoutFirstThenInLowerCaseOrder) {
  struct Case {
    std::string query;
    std::vector<std::string> pragmas;
  };
  const Case cases[] = {
      {"_pragma=user_version(3)", {"user_version(3)"}},
      // Lower-cased order: a byte order would put "C" first.
      {"_pragma=b&_pragma=C&_pragma=a", {"a", "b", "C"}},
      {"_pragma=journal_mode(WAL)&_pragma=BUSY_TIMEOUT(100)&_pragma=Cache_size(10)&_pragma=+busy_timeout%3D5",
       {"BUSY_TIMEOUT(100)", " busy_timeout=5", "Cache_size(10)", "journal_mode(WAL)"}},
      // Trimmed before comparing, run as written.
      {"_pragma=+++z&_pragma=y", {"y", "   z"}},
      {"_pragma=foreign_keys%3D0", {"foreign_keys=0"}},
      {"_pragma=x&_pragma=x", {"x", "x"}},
      {"_pragma=", {""}},
  };
  for (const Case& c : cases) {
    auto parameters = parsePath("x.db?" + c.query);
    ASSERT_TRUE(parameters.has_value()) << c.query << ": " << parameters.error().text();
    // Vector equality covers order and count as well as text.
    EXPECT_EQ(parameters->pragmas, c.pragmas) << c.query;
  }
}

// Splitting comes before decoding, so the escaped "&" and "=" in "k=%3B%26%3D%25" stay inside the
// value. Only the first "=" divides a pair: "a=1=2" gives "a" and "1=2". Empty pieces between "&"
// signs vanish, but an empty name before "=" is kept, and a repeated name stays as separate pairs
// in written order.
TEST(ParseQuery, SplitsDecodesAndKeepsOrder) {
  struct Case {
    std::string query;
    QueryValues values;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a&&b=", {{"a", ""}, {"b", ""}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"%61+b=c%20d+e", {{"a b", "c d e"}}},
      {"=v", {{"", "v"}}},
      {"k=%3B%26%3D%25", {{"k", ";&=%"}}},
  };
  for (const Case& c : cases) {
    auto values = parseQuery(c.query);
    ASSERT_TRUE(values.has_value()) << c.query << ": " << values.error().text();
    EXPECT_EQ(*values, c.values) << c.query;
  }
}

}  // namespace
}  // namespace vantorel::sqlite
