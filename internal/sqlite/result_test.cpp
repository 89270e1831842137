/*
 * Checks the text resultError builds from an SQLite result code and an optional connection
 * message.
 */
#include "internal/sqlite/result.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vantorel::sqlite {
namespace {

TEST(ResultError, JoinsDescriptionDetailCodeAndBusySuffix) {
  struct Case {
    int code;
    const char* detail;  // nullptr: no connection
    std::string text;
  };
  // The descriptions come from the linked SQLite library, so its wording is part of what these
  // rows expect. Code 517 is 5 + 2 * 256, an extended form of 5 with the same description; a
  // detail equal to that description is dropped, leaving "database is locked (517)".
  const Case cases[] = {
      {14, nullptr, "unable to open database file (14)"},
      {14, "unable to open database file", "unable to open database file (14)"},
      {26, "file is not a database", "file is not a database (26)"},
      {5, "database is locked", "database is locked (5) (SQLITE_BUSY)"},
      {5, nullptr, "database is locked (5) (SQLITE_BUSY)"},
      {5, "database table is locked: t", "database is locked: database table is locked: t (5) (SQLITE_BUSY)"},
      // Extended busy codes are not plain busy: no suffix.
      {517, "database is locked", "database is locked (517)"},
      {261, "recovery in progress", "database is locked: recovery in progress (261)"},
      {1555, "UNIQUE constraint failed: settings.key", "constraint failed: UNIQUE constraint failed: settings.key (1555)"},
      {787, "FOREIGN KEY constraint failed", "constraint failed: FOREIGN KEY constraint failed (787)"},
      {1, "near \"x\": syntax error", "SQL logic error: near \"x\": syntax error (1)"},
  };
  for (const Case& c : cases) {
    // The code alone labels a failure, and three rows share code 5, so tell them apart by the
    // texts printed.
    EXPECT_EQ(resultError(c.code, c.detail).text(), c.text) << c.code;
  }
}

}  // namespace
}  // namespace vantorel::sqlite
