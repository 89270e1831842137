/*
 * Checks the exact wording of wrapped, system and quoted error texts; the expected reasons are
 * those of the GNU C library in its untranslated form.
 */
#include "internal/errors/error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace vantorel::errors {
namespace {

TEST(Error, WrapPrefixesContextAndKeepsCause) {
  Error wrapped = Error::wrap("read config file", pathError("open", "config.yaml", ENOENT));
  EXPECT_EQ(wrapped.text(), "read config file: open config.yaml: no such file or directory");
  // Ends the test if the cause is missing, since the next lines dereference it.
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "open config.yaml: no such file or directory");
  EXPECT_EQ(wrapped.cause()->cause(), nullptr);
}

TEST(Error, SystemTextsStartLowerCase) {
  EXPECT_EQ(systemErrorText(EACCES), "permission denied");
  EXPECT_EQ(systemErrorText(EISDIR), "is a directory");
  EXPECT_EQ(systemErrorText(ENOTDIR), "not a directory");
}

TEST(Quote, EscapesWhatWouldNotReadBack) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The row with the NUL byte gives its length, as the string would otherwise end before its first
  // character. In "\xff\xc3" the second byte announces a two-byte sequence that the text cuts
  // short, so both are escaped singly.
  const Case cases[] = {
      {"", "\"\""},
      {"port", "\"port\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xc2\xb5s", "\"caf\xc3\xa9 \xc2\xb5s\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is not UTF-8
      {"\xc2\x85 \xef\xbb\xbf", "\"\\u0085 \\ufeff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace vantorel::errors
