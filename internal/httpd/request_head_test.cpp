// The rules for a request head, tried on bytes alone: the server's own
// answers, what a handed-on request carries, and keep-alive.
#include "internal/httpd/request_head.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::httpd {
namespace {

using End = HeadProgress::End;

// The end of reading and the server's answer are separate results: an HTTP/1.1 head without Host
// is read to its end, Done, and still gets a 400. A status of 0 also stands for a head that needs
// more bytes, since that has no answer either.
struct HeadCase {
  std::string name;
  std::string bytes;
  End end;
  int status;  // the server's own answer; 0 when the request is handed on
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failure
// shows the short name instead of a dump of the object. The TooLarge case alone holds over a
// megabyte of head.
void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

class HeadRuleTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadRuleTest, GivesTheServersAnswerOrHandsTheRequestOn) {
  const HeadCase& c = GetParam();
  Request request;
  // The whole head goes in with one call, so these cases do not cover a head that arrives in
  // pieces.
  ReadHead read = readHead(c.bytes, request);
  EXPECT_EQ(read.end, c.end);
  // A missing answer counts as 0, so a case with status 0 also fails when the server answers a
  // request it should hand on.
  EXPECT_EQ(read.answer ? read.answer->status : 0, c.status);
}

// Each name becomes part of a test's name, so it must be unique and made of letters and digits.
// NulCharacter gives its length, 16 + 9 + 6 + 4 = 35 bytes, because a string built from the bare
// literal would end at the NUL and turn into an incomplete head. TooLarge has a field value of
// 1048576 + 4096 = 1052672 bytes.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadRuleTest,
    ::testing::Values(
        HeadCase{"Plain", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", End::Done, 0},
        HeadCase{"Incomplete", "GET / HTTP/1.1\r\nHost: h\r\n", End::NeedMore, 0},
        HeadCase{"OnlyEmptyLines", "\r\n\n\r\n", End::NeedMore, 0},
        HeadCase{"EmptyLinesFirst", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", End::Done, 0},
        HeadCase{"LoneCarriageReturnFirst", "\rGET / HTTP/1.1\r\nHost: h\r\n\r\n", End::Malformed, 400},
        HeadCase{"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", End::Done, 0},
        HeadCase{"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", End::Done, 400},
        HeadCase{"Http12WithoutHost", "GET / HTTP/1.2\r\n\r\n", End::Done, 400},
        HeadCase{"Http19", "GET / HTTP/1.9\r\nHost: h\r\n\r\n", End::Done, 0},
        HeadCase{"Http20", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", End::VersionNotSupported, 505},
        HeadCase{"Http20Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", End::VersionNotSupported, 505},
        HeadCase{"Http09", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", End::Malformed, 400},
        HeadCase{"TwoDigitMinor", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", End::Malformed, 400},
        HeadCase{"NoVersion", "GET /\r\nHost: h\r\n\r\n", End::Malformed, 400},
        HeadCase{"EmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", End::Done, 0},
        HeadCase{"HostWithQuote", "GET / HTTP/1.1\r\nHost: h\"\r\n\r\n", End::Done, 400},
        HeadCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", End::Done, 400},
        HeadCase{"ChunkedAndLength",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
                 End::Malformed, 400},
        HeadCase{"GzipEncoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", End::Done, 501},
        HeadCase{"ChunkedInOtherLetters", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n",
                 End::Done, 0},
        HeadCase{"ChunkedOnHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", End::Done, 400},
        HeadCase{"ControlCharacter", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01\r\n\r\n", End::Malformed, 400},
        HeadCase{"DeleteCharacter", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", End::Malformed, 400},
        HeadCase{"NulCharacter", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 35), End::Malformed, 400},
        HeadCase{"ControlCharacterInName", "GET / HTTP/1.1\r\nHost: h\r\nX\x01: a\r\n\r\n", End::Malformed, 400},
        HeadCase{"ControlCharacterInFoldedValue", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\x01\r\n\r\n",
                 End::Malformed, 400},
        HeadCase{"TabInValue", "GET / HTTP/1.1\r\nHost: h\r\nX: a\tb\r\n\r\n", End::Done, 0},
        HeadCase{"TwoLengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
                 End::Done, 400},
        HeadCase{"OptionsAsterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", End::Done, 0},
        HeadCase{"GetAsterisk", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", End::Done, 400},
        HeadCase{"AbsoluteTargetWithUser", "GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", End::Done, 400},
        HeadCase{"TooLarge", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1048576 + 4096, 'x') + "\r\n\r\n",
                 End::TooLarge, 431}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

// parseBufferedHead puts a 1 over the later minor digit before the parser sees it and keeps the
// digit in laterMinor, and on_request_impl writes only HTTP/1.0 or HTTP/1.1. The 2 expected here
// therefore has to be put back into both proto and protoMinor.
TEST(HeadTest, ALaterMinorVersionIsShownAsSentAndServedAsHttp11) {
  Request request;
  ReadHead read = readHead("GET /v HTTP/1.2\r\nHost: h\r\n\r\n", request);
  ASSERT_EQ(read.end, End::Done);
  EXPECT_FALSE(read.answer);
  EXPECT_EQ(request.proto, "HTTP/1.2");
  EXPECT_EQ(request.protoMajor, 1);
  EXPECT_EQ(request.protoMinor, 2);
  EXPECT_TRUE(asksKeepAlive(request, read.facts));
}

TEST(HeadTest, KeepAliveFollowsTheVersionAndTheConnectionField) {
  struct Case {
    std::string head;
    bool keepAlive;
  };
  // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay. Within one
  // field close wins over keep-alive, in any letter case, but only as a whole list element:
  // "closed" changes nothing.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, CLOSE\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nconnection: CLOSE\r\n\r\n", false},
      // The first field of the name decides, as a lookup of it would find.
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection:\r\nConnection: close\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    // A fresh Request for each head, because the parser adds fields to the header and those of an
    // earlier case would otherwise remain.
    Request request;
    ReadHead read = readHead(c.head, request);
    ASSERT_EQ(read.end, End::Done) << c.head;
    EXPECT_EQ(asksKeepAlive(request, read.facts), c.keepAlive) << c.head;
  }
}

// The Date line of bytes, whatever second it names, as "Date: D".
std::string maskDate(std::string bytes) {
  // The leading line break ties the match to the start of a line, so a field whose name merely
  // ends in Date is not taken for it.
  constexpr std::string_view prefix = "\r\nDate: ";
  constexpr std::string_view suffix = " GMT\r\n";
  std::size_t start = bytes.find(prefix);
  if (start == std::string::npos) return bytes;
  start += prefix.size();
  // The value must have the 29 characters of the fixed date format. Its end - 4 is then the blank
  // before GMT, from where the six characters of suffix must match, line break included. Any other
  // value stays unmasked, so the comparison with "Date: D" fails.
  std::size_t end = bytes.find("\r\n", start);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (end == std::string::npos || end - start != 29 || bytes.compare(end - 4, suffix.size(), suffix) != 0) return bytes;
  bytes.replace(start, end - start, "D");
  return bytes;
}

TEST(HeadTest, OptionsAsteriskIsAnsweredWithTheConnectionFieldOfItsVersion) {
  struct Case {
    std::string head;
    // Handed to appendOptionsAnswer as the decision already made, not worked out from the head:
    // the first two cases share a head and differ only in this.
    bool keepAlive;
    std::string answer;  // date masked
  };
  // The Connection field appears only where the decision departs from the version's default: close
  // for HTTP/1.1, keep-alive for HTTP/1.0. The status line says HTTP/1.1 to both.
  const std::vector<Case> cases = {
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", true, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: close\r\n\r\n"},
      {"OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: keep-alive\r\n\r\n"},
      {"OPTIONS * HTTP/1.0\r\n\r\n", false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Request request;
    ReadHead read = readHead(c.head, request);
    ASSERT_EQ(read.end, End::Done) << c.head;
    // readHead leaves this request without an answer, so its caller has to ask isOptionsAsterisk
    // and append the answer itself.
    ASSERT_FALSE(read.answer) << c.head;
    ASSERT_TRUE(isOptionsAsterisk(request)) << c.head;
    // Text already in out must survive, since the answer is appended and does not replace it.
    std::string out = "kept";
    appendOptionsAnswer(out, request, c.keepAlive);
    EXPECT_EQ(maskDate(out), "kept" + c.answer) << c.head << " kept alive: " << c.keepAlive;
  }
}

TEST(HeadTest, OnlyOptionsWithTheAsteriskIsTheServersOwn) {
  struct Case {
    std::string head;
    bool own;
  };
  // The method is compared with its letter case: "options" is read to the end but is not the
  // server's own. Only the end is checked here, not whether readHead gave an answer.
  const std::vector<Case> cases = {
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"options * HTTP/1.1\r\nHost: h\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    Request request;
    ReadHead read = readHead(c.head, request);
    ASSERT_EQ(read.end, End::Done) << c.head;
    EXPECT_EQ(isOptionsAsterisk(request), c.own) << c.head;
  }
}

TEST(HeadTest, ContinueIsExpectedOnlyFromHttp11Clients) {
  struct Case {
    std::string head;
    bool expects;
  };
  // Letter case matters neither in the field's name nor in its value. The same field from an
  // HTTP/1.0 client is ignored, which is why expectsContinue needs the request's version besides
  // the facts.
  const std::vector<Case> cases = {
      {"PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", true},
      {"PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\n\r\n", true},
      {"PUT / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"PUT / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false},
      {"PUT / HTTP/1.1\r\nHost: h\r\nexpect: 100-continue\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    Request request;
    ReadHead read = readHead(c.head, request);
    ASSERT_EQ(read.end, End::Done) << c.head;
    EXPECT_EQ(expectsContinue(request, read.facts), c.expects) << c.head;
  }
}

}  // namespace
}  // namespace vantorel::httpd
