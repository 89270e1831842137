// Header fields: their order, replacement and removal without regard to
// the letter case of names, and values taken from the header itself.
#include "internal/httpd/header.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::httpd {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies only the fields in use, since fields() stops at the count; removed or cleared fields that
// still keep their storage don't show up.
Fields fieldsOf(const Header& header) {
  Fields fields;
  for (const Header::Field& field : header.fields()) fields.emplace_back(field.name, field.value);
  return fields;
}

// The change runs on a new, empty header, and fields lists the exact result: order, repeats and
// the letter case of names all count.
struct HeaderCase {
  std::string name;
  std::function<void(Header&)> change;
  Fields fields;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeaderCase.
void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

// A value long enough to live outside the string, and one short enough to
// live inside it: moving a field moves the bytes of the short one.
const std::string longValue(40, 'l');

std::vector<HeaderCase> headerCases() {
  return {
      {"AddKeepsOrderAndRepeats",
       [](Header& h) {
         h.add("A", "1");
         h.add("B", "2");
         h.add("a", "3");
       },
       {{"A", "1"}, {"B", "2"}, {"a", "3"}}},
      {"SetOfANewNameGoesLast",
       [](Header& h) {
         h.add("A", "1");
         h.set("B", "2");
       },
       {{"A", "1"}, {"B", "2"}}},
      {"SetReplacesEveryFieldOfThatNameAndGoesLast",
       [](Header& h) {
         h.add("X", "1");
         h.add("A", "2");
         h.add("x", "3");
         h.add("B", "4");
         // The new field is first written at index 4. A and B then swap forward to 0 and 1, past
         // the two old X fields, and the new one swaps into index 2, leaving a count of 3.
         h.set("X", "5");
       },
       {{"A", "2"}, {"B", "4"}, {"X", "5"}}},
      {"SetOfTheLastField",
       [](Header& h) {
         h.add("A", "1");
         h.add("X", "2");
         h.set("x", "3");
       },
       {{"A", "1"}, {"x", "3"}}},
      {"SetToItsOwnShortValue",
       [](Header& h) {
         h.add("X", "1");
         h.add("A", "2");
         // The value is a view of the field being replaced, so it must be copied before that field
         // is swapped away or the vector grows.
         h.set("X", h.get("X"));
       },
       {{"A", "2"}, {"X", "1"}}},
      {"SetToItsOwnLongValue",
       [](Header& h) {
         h.add("X", longValue);
         h.add("A", "2");
         h.set("X", h.get("X"));
       },
       {{"A", "2"}, {"X", longValue}}},
      {"SetToItsOwnNameAndAnotherFieldsValue",
       [](Header& h) {
         h.add("Xa", "1");
         h.add("A", "2");
         h.add("B", "3");
         const Header::Field& first = h.fields()[0];
         // Both arguments point into the header's own storage, which add may reallocate; replace
         // therefore compares names against the new field's copy, not against the view passed in.
         h.set(first.name, h.get("B"));
       },
       {{"A", "2"}, {"B", "3"}, {"Xa", "3"}}},
      {"RemoveKeepsTheOrderOfTheRest",
       [](Header& h) {
         h.add("A", "1");
         h.add("X", "2");
         h.add("B", "3");
         h.add("x", "4");
         h.remove("X");
       },
       {{"A", "1"}, {"B", "3"}}},
      {"EmptyViews",
       [](Header& h) {
         h.add("A", std::string_view());
         h.set("B", std::string_view());
         h.clear();
         // Reuses the storage that held A: the name is overwritten, while the value, already
         // empty, compares equal and is kept.
         h.add("C", std::string_view());
         h.set("D", std::string_view());
       },
       {{"C", ""}, {"D", ""}}},
      {"ReusedAfterClear",
       [](Header& h) {
         h.add("Long-Name-Of-A-Field", longValue);
         h.add("A", "1");
         h.clear();
         // Shorter text goes into the strings of the long field, so nothing of the old name or
         // value may remain; D then needs a third field, and the vector grows.
         h.add("B", "2");
         h.add("C", "");
         h.set("D", longValue);
       },
       {{"B", "2"}, {"C", ""}, {"D", longValue}}},
  };
}

class HeaderChangeTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderChangeTest, LeavesTheFieldsInOrder) {
  const HeaderCase& c = GetParam();
  Header header;
  c.change(header);
  EXPECT_EQ(fieldsOf(header), c.fields);
}

// Case names become part of the test names, so they must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Changes, HeaderChangeTest, ::testing::ValuesIn(headerCases()),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(HeaderLookupTest, FindsTheFirstValueWhateverTheLetterCase) {
  Header header;
  header.add("Content-Type", "text/plain");
  header.add("X-Multi", "first");
  header.add("x-multi", "second");
  for (std::string_view name : {"X-Multi", "x-multi", "X-MULTI"}) EXPECT_EQ(header.get(name), "first") << name;
  EXPECT_EQ(header.get("content-type"), "text/plain");
  EXPECT_TRUE(header.contains("CONTENT-TYPE"));
  // One character short of a stored name: a prefix must not match.
  EXPECT_EQ(header.get("Content-Typ"), "");
  EXPECT_FALSE(header.contains("X-Mult"));
}

}  // namespace
}  // namespace vantorel::httpd
