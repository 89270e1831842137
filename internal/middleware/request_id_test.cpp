// The request identifier: the client's own, or this process's prefix and
// the next counter value; the prefix's host name and random part.
#include "internal/middleware/request_id.hpp"

#include <algorithm>
#include <optional>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/parsed_request.hpp"
#include "tests/support/recording_writer.hpp"

namespace vantorel::middleware {
namespace {

using testing::RecordingWriter;
using testing::requestFor;

using Bytes = std::array<std::uint8_t, 12>;

// Puts raw bytes in front and text behind them, so that a row can force chosen Base64 characters
// at the start. Together they may hold at most 12 bytes, as the index is not checked; bytes not
// given stay zero.
Bytes bytesOf(std::initializer_list<std::uint8_t> head, std::string_view tail) {
  Bytes bytes{};
  std::size_t i = 0;
  for (std::uint8_t b : head) bytes[i++] = b;
  for (char c : tail) bytes[i++] = static_cast<std::uint8_t>(c);
  return bytes;
}

// Random bytes come from the row instead of the system, which makes both the kept characters and
// the number of draws predictable. The limit lies between ten characters left, which is enough,
// and nine, which is not.
TEST(RequestIdPrefix, KeepsTenBase64CharactersWithoutPlusOrSlashDrawingAgainWhenShort) {
  struct Case {
    std::string_view name;
    std::vector<Bytes> draws;  // what the random source gives, in order
    std::string_view random;   // the ten characters expected
    std::size_t drawsUsed;
  };
  const Case cases[] = {
      // Base64 "VmFudG9yZWwtaHVi": no character to remove.
      {"plain", {bytesOf({}, "Vantorel-hub")}, "VmFudG9yZW", 1},
      // "+/+/YWJjZGVmZ2hp": the four removed, twelve left.
      {"plus and slash removed", {bytesOf({0xfb, 0xff, 0xbf}, "abcdefghi")}, "YWJjZGVmZ2", 1},
      // "////+/AAYWJjZGVm": exactly ten left.
      {"ten left is enough", {bytesOf({0xff, 0xff, 0xff, 0xfb, 0xf0, 0x00}, "abcdef")}, "AAYWJjZGVm", 1},
      // "////+//AYWJjZGVm": nine left, so a second draw.
      {"nine left draws again",
       {bytesOf({0xff, 0xff, 0xff, 0xfb, 0xff, 0xc0}, "abcdef"), bytesOf({}, "Vantorel-hub")},
       "VmFudG9yZW",
       2},
      // Sixteen slashes: nothing left.
      {"nothing left draws again",
       {bytesOf({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ""),
        bytesOf({0xfb, 0xff, 0xbf}, "abcdefghi")},
       "YWJjZGVmZ2",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::size_t used = 0;
    std::string prefix = makeRequestIdPrefix("hub-1", [&] {
      // Ends a loop that would otherwise keep drawing; the exception leaves makeRequestIdPrefix
      // and fails the test.
      if (used >= c.draws.size()) throw std::logic_error("drew more often than expected");
      return c.draws[used++];
    });
    EXPECT_EQ(prefix, "hub-1/" + std::string(c.random));
    // The text alone would not show a needless extra draw.
    EXPECT_EQ(used, c.drawsUsed);
  }
}

// Checks the real prefix of this process, whose random part is unknown, so only its length and its
// kind of characters can be tested.
TEST(RequestIdPrefix, IsThisHostsNameAndTenRandomCharacters) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string host = name[0] != '\0' ? name : "localhost";
  EXPECT_EQ(hostNameOrLoopback(), host);

  const std::string& prefix = requestIdPrefix();
  // Eleven is the slash and the ten random characters.
  ASSERT_EQ(prefix.size(), host.size() + 11) << prefix;
  EXPECT_EQ(prefix.substr(0, host.size() + 1), host + "/");
  std::string random = prefix.substr(host.size() + 1);
  // Letters and digits are what remains of Base64 without plus and slash. The cast is needed
  // because isalnum is undefined for a negative char.
  EXPECT_TRUE(std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      << random;
  // Equal addresses show that both calls refer to one string, so the prefix cannot change between
  // requests.
  EXPECT_EQ(&requestIdPrefix(), &prefix) << "made once";
}

// Six digits are a minimum and not a width: 999999 fills them, 1000000 takes a seventh, and the
// largest 64-bit number keeps its twenty.
TEST(RequestId, GeneratedNumbersHaveAtLeastSixDigits) {
  struct Case {
    std::uint64_t number;
    std::string_view id;
  };
  const Case cases[] = {
      {1, "p/x-000001"},
      {7, "p/x-000007"},
      {999999, "p/x-999999"},
      {1000000, "p/x-1000000"},
      {18446744073709551615ull, "p/x-18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(generatedRequestId("p/x", c.number), c.id);
}

// The identifier the next handler saw for a request with these fields.
std::string seenId(const httpd::Header& fields, RecordingWriter& writer) {
  // The parsed request only supplies a valid base; its header is then replaced completely by the
  // fields under test.
  std::optional<httpd::Request> request = requestFor("GET", "/");
  request->header = fields;
  std::string seen = "(handler not reached)";
  httpd::Handler handler = requestId([&](httpd::ResponseWriter&, httpd::Request& r) {
    // Copied inside the handler, because the view points into a string that the stage takes back
    // when it returns.
    seen = std::string(requestIdOf(r));
  });
  handler(writer, *request);
  // A pointer left in the context would refer to a string the next request on this thread
  // overwrites.
  EXPECT_TRUE(requestIdOf(*request).empty()) << "identifier left attached after the stage";
  return seen;
}

// An empty first field counts as none, even when a second one has a value, so such a request gets
// a generated identifier. The rows that generate stand together at the end and have to receive
// successive numbers.
TEST(RequestId, TakesTheClientsFirstXRequestIdElseGeneratesTheNext) {
  auto fields = [](std::vector<std::pair<std::string, std::string>> list) {
    httpd::Header header;
    for (auto& [name, value] : list) header.add(name, value);
    return header;
  };
  struct Case {
    std::string_view name;
    httpd::Header header;
    std::string_view sent;  // empty: a generated identifier
  };
  const Case cases[] = {
      {"the client's value", fields({{"X-Request-Id", "abc-123"}}), "abc-123"},
      {"any letter case of the name", fields({{"x-request-id", "lower"}}), "lower"},
      {"value unchanged", fields({{"X-REQUEST-ID", " [odd] value/with spaces"}}), " [odd] value/with spaces"},
      {"the first of two", fields({{"X-Request-Id", "first"}, {"X-Request-Id", "second"}}), "first"},
      {"none", fields({}), ""},
      {"empty value", fields({{"X-Request-Id", ""}}), ""},
      {"empty first value", fields({{"X-Request-Id", ""}, {"X-Request-Id", "second"}}), ""},
  };
  // Kept across the rows. Zero means that no number was seen yet, which works because generated
  // numbers start at 1.
  std::uint64_t previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    RecordingWriter writer;
    std::string id = seenId(c.header, writer);
    writer.finish();
    EXPECT_TRUE(writer.sentValues("X-Request-Id").empty()) << "the response never carries the identifier";
    if (!c.sent.empty()) {
      EXPECT_EQ(id, c.sent);
      // Rows with the client's value end here, as they have no number to compare.
      continue;
    }
    std::string prefix = requestIdPrefix() + "-";
    ASSERT_EQ(id.substr(0, prefix.size()), prefix) << id;
    std::string digits = id.substr(prefix.size());
    // Exactly six, as this process hands out far fewer than a million numbers.
    EXPECT_EQ(digits.size(), 6u) << id;
    // stoull reads base ten by default, so the leading zeros do not turn the text into octal.
    std::uint64_t number = std::stoull(digits);
    if (previous != 0) {
      EXPECT_EQ(number, previous + 1) << "one counter step per generated identifier";
    }
    previous = number;
  }
  // Guards the comparison above: without any generated identifier it would never have run.
  EXPECT_NE(previous, 0u);
}

TEST(RequestId, ARequestServedInsideAnotherKeepsEachIdentifierAndTheThreadsStringFreesAgain) {
  // The inner request carries its own identifier, the outer none: each must
  // see its own, the outer's unchanged after the inner one, whether the
  // inner one returns or throws.
  for (bool innerThrows : {false, true}) {
    SCOPED_TRACE(innerThrows ? "inner request throws" : "inner request returns");
    std::vector<std::string> seen;
    // Declared before it is assigned, so that the handler can capture it by reference and call the
    // same stage again from inside.
    httpd::Handler chain;
    chain = requestId([&](httpd::ResponseWriter& response, httpd::Request& r) {
      seen.emplace_back(requestIdOf(r));
      // Tells the two calls apart: the outer one has just stored the first identifier, so a second
      // entry means this is the inner request, which stops here instead of nesting further.
      if (seen.size() > 1) {
        if (innerThrows) throw std::runtime_error("inner");
        return;
      }
      std::optional<httpd::Request> inner = requestFor("GET", "/inner");
      inner->header.add("X-Request-Id", "inner-id");
      // The exception has to pass through the inner stage, which must clean up on that way too,
      // and is stopped here so that the outer request can go on.
      try {
        chain(response, *inner);
      } catch (const std::runtime_error&) {
      }
      // Read again after the inner request has ended: the three entries are the outer, the inner
      // and once more the outer identifier.
      seen.emplace_back(requestIdOf(r));
    });
    RecordingWriter writer;
    std::optional<httpd::Request> outer = requestFor("GET", "/outer");
    chain(writer, *outer);
    // The checks below index three entries, so a wrong count has to stop the test.
    ASSERT_EQ(seen.size(), 3u);
    std::string prefix = requestIdPrefix() + "-";
    EXPECT_EQ(seen[0].substr(0, prefix.size()), prefix) << seen[0];
    EXPECT_EQ(seen[1], "inner-id");
    EXPECT_EQ(seen[2], seen[0]) << "the outer identifier changed by the inner request";

    // The next request alone gets the thread's string again, and the next
    // identifier.
    std::string next = seenId(httpd::Header(), writer);
    // Only one step beyond the outer number, because the inner request brought its own identifier
    // and used none. If the outer one was 000004, this is 000005.
    EXPECT_EQ(std::stoull(next.substr(prefix.size())), std::stoull(seen[0].substr(prefix.size())) + 1) << next;
  }
}

}  // namespace
}  // namespace vantorel::middleware
