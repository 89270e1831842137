/*
 * Runs the same texts through encodingProblem and through libyaml itself, and expects both to give
 * the same message. The table encodedCases feeds the parameterized test, and readerProblem drives
 * a libyaml parser to the end of the stream to learn what its reader says. The text without a
 * byte-order mark has a test of its own, because there the two messages differ on purpose.
 */
#include "internal/yaml/encoding.hpp"

#include <string>

#include <yaml.h>

#include <gtest/gtest.h>

namespace vantorel::yaml {
namespace {

// What libyaml's reader says of text, when it reads all of it: the texts
// below are one document, so the parser reads to the end.
std::string readerProblem(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string problem;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      // A scanner or parser error gets a text that matches no expected problem, so a case that is
      // broken YAML for another reason fails visibly. The problem is copied into the string before
      // the parser is deleted.
      problem = parser.error == YAML_READER_ERROR ? parser.problem : "not a reader error";
      break;
    }
    // Read before yaml_event_delete, which clears the event.
    bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return problem;
}

struct Encoded {
  std::string_view name;
  std::string_view text;
  std::string_view problem;  // empty: none
};

using namespace std::string_view_literals;

// Literals are split, as in "\x80" "b", where the next character is a hex digit that the escape
// would otherwise swallow. Texts that hold a NUL carry the sv suffix, since a view made from a
// plain literal would end at the first NUL. In "nul at the start" both of the first two bytes are
// NUL, so it gets the plain message and no hint about UTF-16.
const Encoded encodedCases[] = {
    {"ascii", "k: v\n", ""},
    {"utf-8 byte-order mark", "\xef\xbb\xbfk: v\n", ""},
    {"two, three and four bytes", "k: \xc3\xa9\xe2\x98\x83\xf0\x9f\x98\x80\n", ""},
    {"largest character", "k: \xf4\x8f\xbf\xbf\n", ""},
    {"byte-order mark inside", "k: a\xef\xbb\xbf" "b\n", ""},
    {"next line character", "k: a\xc2\x85", ""},
    {"stray continuation byte", "k: a\x80" "b\n", "invalid leading UTF-8 octet"},
    {"byte that starts nothing", "k: a\xf8\x88\x80\x80\x80\n", "invalid leading UTF-8 octet"},
    {"ff byte", "k: \xff\n", "invalid leading UTF-8 octet"},
    {"overlong two bytes", "k: a\xc0\xaf" "b\n", "invalid length of a UTF-8 sequence"},
    {"overlong three bytes", "k: a\xe0\x80\xaf" "b\n", "invalid length of a UTF-8 sequence"},
    {"overlong four bytes", "k: a\xf0\x80\x80\xaf" "b\n", "invalid length of a UTF-8 sequence"},
    {"surrogate", "k: a\xed\xa0\x80" "b\n", "invalid Unicode character"},
    {"above the last character", "k: a\xf4\x90\x80\x80" "b\n", "invalid Unicode character"},
    {"truncated inside", "k: a\xe2\x82" "b\n", "invalid trailing UTF-8 octet"},
    {"truncated at the end", "k: a\xe2\x82", "incomplete UTF-8 octet sequence"},
    {"truncated four bytes at the end", "k: a\xf0\x9f\x98", "incomplete UTF-8 octet sequence"},
    {"bad trailing byte at the end", "k: a\xe2" "b", "incomplete UTF-8 octet sequence"},
    {"nul", "k: a\0b\n"sv, "control characters are not allowed"},
    {"delete", "k: a\x7f" "b\n", "control characters are not allowed"},
    {"c1 control", "k: a\xc2\x80" "b\n", "control characters are not allowed"},
    {"noncharacter fffe", "k: a\xef\xbf\xbe" "b\n", "control characters are not allowed"},
    {"utf-16le", "\xff\xfek\0:\0 \0\xe9\0=\xd8\0\xde\n\0"sv, ""},
    {"utf-16be", "\xfe\xff\0k\0:\0 \0\xe9\xd8=\xde\0\0\n"sv, ""},
    {"utf-16 odd byte at the end", "\xff\xfek\0:\0 \0v"sv, "incomplete UTF-16 character"},
    {"utf-16 low surrogate alone", "\xff\xfek\0:\0 \0\0\xdc\n\0"sv, "unexpected low surrogate area"},
    {"utf-16 high surrogate alone", "\xff\xfek\0:\0 \0\0\xd8v\0\n\0"sv, "expected low surrogate area"},
    {"utf-16 high surrogate at the end", "\xfe\xff\0k\0:\0 \xd8\0"sv, "incomplete UTF-16 surrogate pair"},
    {"utf-16 nul", "\xff\xfek\0:\0 \0\0\0"sv, "control characters are not allowed"},
    {"nul at the start", "\0\0k: v"sv, "control characters are not allowed"},
    {"utf-32 reads as utf-16", "\xff\xfe\0\0k\0\0\0"sv, "control characters are not allowed"},
};

// Found by GoogleTest through the namespace of Encoded; a failing case is then shown by its name
// instead of as raw bytes.
void PrintTo(const Encoded& c, std::ostream* out) { *out << c.name; }

class Encoding : public testing::TestWithParam<Encoded> {};

TEST_P(Encoding, FindsWhatTheReaderFinds) {
  const Encoded& c = GetParam();
  // An accepted text gives nullopt, which value_or turns into the empty string the table uses for
  // no problem.
  EXPECT_EQ(encodingProblem(c.text).value_or(""), c.problem);
  EXPECT_EQ(readerProblem(c.text), c.problem);
}

INSTANTIATE_TEST_SUITE_P(Cases, Encoding, testing::ValuesIn(encodedCases), [](const auto& info) {
  std::string id;
  // GoogleTest takes only letters, digits and underscores in such names, so "ff byte" becomes
  // "ff_byte". Names in the table must still differ after this replacement.
  for (char ch : info.param.name) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return id;
});

// libyaml reads such text as UTF-8 and stops at the first NUL.
TEST(Encoding, Utf16WithoutByteOrderMarkIsNamed) {
  // "k: v" in both byte orders. Little-endian puts the first NUL at index 1 and big-endian at
  // index 0, the two positions for which encodingProblem gives the longer message.
  for (std::string_view text : {"k\0:\0 \0v\0"sv, "\0k\0:\0 \0v"sv}) {
    EXPECT_EQ(encodingProblem(text).value_or(""),
              "control characters are not allowed: UTF-16 text must begin with a byte-order mark");
    EXPECT_EQ(readerProblem(text), "control characters are not allowed");
  }
}

}  // namespace
}  // namespace vantorel::yaml
