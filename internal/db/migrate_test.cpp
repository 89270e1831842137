/*
 * Tests the steps that turn an SQL script into statements, first one by one and then together.
 * Three table-driven tests feed strings to splitSQL, stripWhitespace and removeLineComments, which
 * need no database. The MigrateTest cases run whole scripts through migrate on a database file and
 * read the outcome back by query.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::db {
namespace {

using Statements = std::vector<std::string>;

// Text after the last semicolon is a statement only when it is not empty, so "a;" gives one and
// "a;\n" two. Empty text before a semicolon is kept.
TEST(SplitSQL, CutsAtSemicolonsOutsideQuotes) {
  struct Case {
    std::string sql;
    Statements statements;
  };
  const Case cases[] = {
      {"a;b", {"a", "b"}},
      {"a;;b", {"a", "", "b"}},
      {";", {""}},
      {"a;", {"a"}},
      {"a;\n", {"a", "\n"}},
      {"", {}},
      {" ", {" "}},
      {"'a;b';c", {"'a;b'", "c"}},
      {"\"a;b\";c", {"\"a;b\"", "c"}},
      {"`a;b`;c", {"`a;b`", "c"}},
      // Another quote character inside a quote neither ends nor opens one.
      {"'a\"b;`c';d", {"'a\"b;`c'", "d"}},
      // A doubled quote ends the quote and opens it again at once.
      {"'it''s;';x", {"'it''s;'", "x"}},
      {"'unclosed;rest;", {"'unclosed;rest;"}},
      // The splitter knows no comments.
      {"-- a;b\nc", {"-- a", "b\nc"}},
      {"-- it's\n;x", {"-- it's\n;x"}},
      {"a\xc3\xa9;\xe2\x82\xac", {"a\xc3\xa9", "\xe2\x82\xac"}},
      // Bytes that are not UTF-8 become U+FFFD, one for each byte.
      {"a\xff;b", {"a\xef\xbf\xbd", "b"}},
      {"'\xfe;';x", {"'\xef\xbf\xbd;'", "x"}},
      {"\xe2\x82;", {"\xef\xbf\xbd\xef\xbf\xbd"}},
      {"\xed\xa0\x80", {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
      // An overlong form of ";" is no semicolon, nor is one of "'" a quote.
      {"a\xc0\xbb" "b", {"a\xef\xbf\xbd\xef\xbf\xbd" "b"}},
      {"\xc0\xa7;b", {"\xef\xbf\xbd\xef\xbf\xbd", "b"}},
      {"\xf4\x90\x80\x80", {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
      {"\xef\xbf\xbd", {"\xef\xbf\xbd"}},
      {std::string("a\0;b", 4), {std::string("a\0", 2), "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitSQL(c.sql), c.statements) << c.sql;
  }
}

// Nothing is trimmed at the ends, and quotes give no shelter: 'x  y' loses a blank.
TEST(StripWhitespace, CollapsesEachRunToOneBlank) {
  struct Case {
    std::string s;
    std::string collapsed;
  };
  const Case cases[] = {
      {"", ""},
      {"ab", "ab"},
      {"a  b", "a b"},
      {"  a\t\n\rb  ", " a b "},
      {"\n", " "},
      {"\r\n\r\n", " "},
      {"a \t b\n\nc", "a b c"},
      {"'x  y'", "'x y'"},
      // Other white space stays.
      {"a\v\vb\fc", "a\v\vb\fc"},
      {"a\xc2\xa0\xc2\xa0" "b", "a\xc2\xa0\xc2\xa0" "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripWhitespace(c.s), c.collapsed) << c.s;
  }
}

// The line feed stays so that words on neighbouring lines do not join; a carriage return before it
// goes with the comment.
TEST(RemoveLineComments, DropsCommentsOutsideQuotesAndKeepsLineFeeds) {
  struct Case {
    std::string statement;
    std::string stripped;
  };
  const Case cases[] = {
      {"a -- note\nb", "a \nb"},
      {"-- only", ""},
      {"x --", "x "},
      {"x--a\n--b\ny", "x\n\ny"},
      {"a---b\nc", "a\nc"},
      {"a - - b", "a - - b"},
      {"a -\n- b", "a -\n- b"},
      {"'--not'", "'--not'"},
      {"\"a--b\" -- c", "\"a--b\" "},
      {"`a--`--b\n", "`a--`\n"},
      // A quote character inside a comment opens no quote.
      {"-- it's\nSELECT 'a' -- x", "\nSELECT 'a' "},
      {"'unclosed -- x\ny", "'unclosed -- x\ny"},
      {"'a''--b' -- c", "'a''--b' "},
      {"a -- c\r\nb", "a \nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removeLineComments(c.statement), c.stripped) << c.statement;
  }
}

// The directory is declared before the database, whose initializer asks it for a path. Members are
// destroyed in reverse, so the database goes first.
class MigrateTest : public ::testing::Test {
 protected:
  std::vector<sqlite::Row> rows(std::string_view sql) {
    auto result = database.query(sql);
    EXPECT_TRUE(result.has_value()) << result.error().text();
    return result.value_or(std::vector<sqlite::Row>{});
  }
  std::vector<sqlite::Row> tables() { return rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"); }

  testing::TemporaryDirectory dir;
  sqlite::Database database{dir.file("m.db")};
};

// The second piece holds two comments and the CREATE TABLE. Collapsing its line feeds before
// removing the comments would put the CREATE TABLE inside a comment, and no table would appear.
TEST_F(MigrateTest, CommentOnlyStatementsRunAsNothing) {
  auto migrated = migrate(database, "-- a note\n;\n-- first\n-- second\nCREATE TABLE t(x);\n");
  ASSERT_TRUE(migrated.has_value()) << migrated.error().text();
  EXPECT_EQ(tables(), (std::vector<sqlite::Row>{{"t"}}));
}

// The quoted semicolon survives the split, but the two blanks and the tab each shrink to one
// blank, as the collapse ignores quotes.
TEST_F(MigrateTest, CollapsesBlanksInsideLiterals) {
  ASSERT_TRUE(migrate(database, "CREATE TABLE t(x);\nINSERT INTO t VALUES('a  b\tc;d');\n").has_value());
  EXPECT_EQ(rows("SELECT x FROM t"), (std::vector<sqlite::Row>{{"a b c;d"}}));
}

// No transaction spans the script: table a and its row stay, and b is not created because the
// third statement ends the run.
TEST_F(MigrateTest, StopsAtTheFirstFailureAndKeepsWhatRanBefore) {
  auto migrated = migrate(database,
                          "CREATE TABLE a(x);\n"
                          "INSERT INTO a VALUES(1);\n"
                          "INSERT INTO nope VALUES(2);\n"
                          "CREATE TABLE b(x);\n");
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().text(), "SQL logic error: no such table: nope (1)");
  EXPECT_EQ(tables(), (std::vector<sqlite::Row>{{"a"}}));
  EXPECT_EQ(rows("SELECT x FROM a"), (std::vector<sqlite::Row>{{"1"}}));
}

// ";;;" splits into three empty statements, and the comment leaves a bare line feed; neither is an
// error.
TEST_F(MigrateTest, EmptyScriptSucceeds) {
  for (std::string_view script : {"", ";;;", "\n", "-- nothing\n"}) {
    EXPECT_TRUE(migrate(database, script).has_value()) << script;
  }
  EXPECT_TRUE(tables().empty());
}

}  // namespace
}  // namespace vantorel::db
