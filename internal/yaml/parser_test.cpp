/*
 * Checks the parser through its public calls: anchors end with their document, scalars keep NUL
 * bytes and line numbers, and a stream without content gives a null document.
 */
#include "internal/yaml/parser.hpp"

#include <gtest/gtest.h>

namespace vantorel::yaml {
namespace {

TEST(Parser, AnchorsDoNotReachIntoLaterDocuments) {
  Parser parser("a: &x 1\n---\nb: *x\n");
  auto first = parser.next();
  ASSERT_TRUE(first && *first);
  auto second = parser.next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "yaml: unknown anchor 'x' referenced");
}

TEST(Parser, KeepsEmbeddedNulBytesAndLines) {
  // The backslash reaches YAML, whose double-quoted escape \0 produces the NUL byte.
  auto document = parseFirst("k:\n  \"a\\0b\"\n");
  ASSERT_TRUE(document && *document);
  const Node& root = (*document)->root();
  ASSERT_EQ(root.kind, Kind::Mapping);
  ASSERT_EQ(root.children.size(), 2u);
  // A mapping's children alternate between key and value, so index 1 is the value of "k".
  const Node& value = *root.children[1];
  EXPECT_EQ(value.value, std::string_view("a\0b", 3));
  EXPECT_EQ(value.style, Style::DoubleQuoted);
  EXPECT_EQ(value.line, 2u);
}

TEST(Parser, EmptyStreamHasNoDocument) {
  for (std::string_view text : {"", "# only a comment\n", "\n\n  \n"}) {
    auto document = parseFirst(text);
    ASSERT_TRUE(document) << text;
    EXPECT_EQ(*document, nullptr) << text;
  }
}

}  // namespace
}  // namespace vantorel::yaml
