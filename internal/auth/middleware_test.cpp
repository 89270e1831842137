// The API key guard as a client sees it through the real server: which
// requests reach the protected handler, and the exact refusal for the rest.
#include "internal/auth/middleware.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/serving.hpp"

namespace vantorel::auth {
namespace {

using testing::Client;
using testing::Response;

// Written out here rather than shared with the guard, so a change to the guard's text shows up as
// a failure. It is 24 bytes long, the number the Content-Length check below expects.
constexpr std::string_view refusal = R"({"error":"unauthorized"})";
constexpr std::string_view admittedBody = "admitted";

// What the protected handler leaves behind for the test to read once the response is in.
struct Probe {
  std::atomic<int> calls{0};
  std::string lastKeyField;  // what the protected handler saw in X-API-Key
};

// The guard for key in front of a handler that answers 200 "admitted", under
// an outer stage that has already set a Content-Type of its own.
httpd::Handler guarded(const std::string& key, Probe& probe) {
  // The handler holds probe by reference, through each copy of it, so the probe must outlive the
  // server that runs it.
  httpd::Handler inner = [&probe](httpd::ResponseWriter& response, httpd::Request& request) {
    // The plain string is written before the atomic increment, and the test loads calls before it
    // reads the string, so a load that yields 1 also makes the string visible.
    probe.lastKeyField = std::string(request.header.get("X-API-Key"));
    ++probe.calls;
    response.write(admittedBody);
  };
  httpd::Handler guard = Middleware(key)(inner);
  return [guard](httpd::ResponseWriter& response, httpd::Request& request) {
    // The name differs in case from the guard's "Content-Type", so the refusal has to replace this
    // value across letter cases. If it added a second field instead, the count of one below would
    // fail.
    response.header().set("content-type", "text/html");
    guard(response, request);
  };
}

// One request: key is what the guard is configured with, while fields is the raw text that the
// client sends.
struct Case {
  std::string_view name;
  std::string key;
  std::string method;
  std::string fields;  // extra request header lines, each ending in CRLF
  bool admitted;
  std::string seenField = "";  // X-API-Key as the protected handler saw it
};

TEST(ApiKeyGuard, AdmitsOnlyTheExactConfiguredKey) {
  const std::string key = "s3cret-Key";
  // Of a repeated field the first value decides, so "wrong then right" is refused and "right then
  // wrong" admitted. A configured key with a blank at either end admits nobody: the value is
  // trimmed to the 10 bytes of "s3cret-Key", the key keeps its 11, and the lengths differ.
  const Case cases[] = {
      {"no key configured, no field", "", "GET", "", false},
      {"no key configured, empty field", "", "GET", "X-API-Key: \r\n", false},
      {"no key configured, any value", "", "GET", "X-API-Key: anything\r\n", false},
      {"no field", key, "GET", "", false},
      {"empty field", key, "GET", "X-API-Key: \r\n", false},
      {"only blanks", key, "GET", "X-API-Key:  \t \r\n", false},
      {"right key", key, "GET", "X-API-Key: s3cret-Key\r\n", true, "s3cret-Key"},
      {"other letter case", key, "GET", "X-API-Key: S3CRET-KEY\r\n", false},
      {"key is a prefix of the value", key, "GET", "X-API-Key: s3cret-Key2\r\n", false},
      {"value is a prefix of the key", key, "GET", "X-API-Key: s3cret-Ke\r\n", false},
      {"one byte differs at the end", key, "GET", "X-API-Key: s3cret-Kez\r\n", false},
      {"lower-case field name", key, "GET", "x-api-key: s3cret-Key\r\n", true, "s3cret-Key"},
      {"upper-case field name", key, "GET", "X-API-KEY: s3cret-Key\r\n", true, "s3cret-Key"},
      {"wrong then right", key, "GET", "X-API-Key: wrong\r\nX-API-Key: s3cret-Key\r\n", false},
      {"right then wrong", key, "GET", "X-API-Key: s3cret-Key\r\nx-api-key: wrong\r\n", true, "s3cret-Key"},
      {"blanks and tabs around the value", key, "GET", "X-API-Key: \t s3cret-Key \t\r\n", true, "s3cret-Key"},
      {"configured key with a leading blank", " s3cret-Key", "GET", "X-API-Key:  s3cret-Key\r\n", false},
      {"configured key with a trailing tab", "s3cret-Key\t", "GET", "X-API-Key: s3cret-Key\t\r\n", false},
      {"OPTIONS without the key", key, "OPTIONS", "", false},
      {"POST with the key", key, "POST", "X-API-Key: s3cret-Key\r\nContent-Length: 0\r\n", true, "s3cret-Key"},
      {"HEAD without the key", key, "HEAD", "", false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Declared before the server and so destroyed after it, because the handler inside the server
    // refers to it. A new one for each case starts the count at 0.
    Probe probe;
    testing::Serving server(testing::servingSettings(guarded(c.key, probe)));
    unsigned short port = server.awaitPort(std::chrono::seconds(5));
    ASSERT_NE(port, 0) << "the server did not bind a port";
    auto client = Client::connect(port);
    ASSERT_TRUE(client.has_value()) << client.error();
    // The last CRLF is the blank line that ends the request head, which is why each line in fields
    // must bring its own.
    ASSERT_TRUE(client->send(c.method + " /api/v1/x HTTP/1.1\r\nHost: hub\r\n" + c.fields + "\r\n"));
    bool head = c.method == "HEAD";
    // An answer to HEAD announces a length of 24 but carries no body, so the reader has to know
    // not to expect one.
    auto response = client->read(head);
    ASSERT_TRUE(response.has_value()) << response.error();

    EXPECT_EQ(probe.calls.load(), c.admitted ? 1 : 0);
    if (c.admitted) {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, admittedBody);
      EXPECT_EQ(probe.lastKeyField, c.seenField) << "the field must reach the protected handler unchanged";
      continue;
    }
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->header.get("Content-Type"), "application/json");
    EXPECT_EQ(response->count("Content-Type"), 1u);
    EXPECT_EQ(response->header.get("Content-Length"), "24");
    EXPECT_EQ(response->body, head ? "" : refusal);
  }
}

TEST(ApiKeyGuard, ComparesEveryByteAndTheLength) {
  struct Comparison {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  using namespace std::string_view_literals;
  // For "a" against "a\0" the padding byte equals the NUL, so only the lengths tell them apart: 1
  // ^ 2 starts the difference at 3. The sv suffix keeps that NUL in the view, which a plain
  // literal would end before it. "\xff" and "\x7f" differ in 0x80 alone.
  const Comparison comparisons[] = {
      {"", "", true},
      {"key", "key", true},
      {"key", "kez", false},
      {"key", "Key", false},
      {"key", "ke", false},
      {"ke", "key", false},
      {"a", "a\0"sv, false},   // padding past the end must not pass for a NUL
      {"a\0"sv, "a", false},
      {"\xff", "\x7f", false},  // the high bit counts
  };
  for (const Comparison& c : comparisons) {
    EXPECT_EQ(equalInConstantTime(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace vantorel::auth
