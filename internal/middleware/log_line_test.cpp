// The request log line, piece by piece, plain and in colour, and the colour
// mode's test for a terminal.
#include "internal/middleware/log_line.hpp"

#include <chrono>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/middleware/request_id.hpp"

namespace vantorel::middleware {
namespace {

using namespace std::chrono_literals;

// The request's side of one table row. Rows fill it by position, so the order of the fields has to
// stay as it is: they are strings throughout, and swapped ones would still compile.
struct Sent {
  std::string id;  // empty: no identifier attached
  std::string method;
  std::string host;
  std::string target;
  std::string proto;
  std::string from;
};

// Builds a whole line as a logged request gets it: both halves go onto the same string, the
// request's first, because each call only adds at the end. Time and colour are arguments, so the
// expected text needs no clock and no terminal.
std::string lineFor(const Sent& sent, int status, std::size_t bytes, duration::Duration elapsed, bool colour) {
  httpd::Request request;
  request.method = sent.method;
  request.host = sent.host;
  request.target = sent.target;
  request.proto = sent.proto;
  request.remoteAddress = sent.from;
  // The context is given a pointer to the identifier, so sent has to outlive request; it does,
  // being the caller's. With nothing attached the line starts at the quoted request, without
  // brackets.
  if (!sent.id.empty()) request.context.setValue(requestIdKey, &sent.id);
  std::string line;
  appendRequestPart(line, request, colour);
  appendAnswerPart(line, status, bytes, elapsed, colour);
  return line;
}

TEST(LogLine, PlainLayout) {
  struct Case {
    Sent sent;
    int status;
    std::size_t bytes;
    duration::Duration elapsed;
    std::string_view line;
  };
  const Case cases[] = {
      {{"hub/AbCdEfGhIj-000001", "GET", "127.0.0.1:8080", "/health", "HTTP/1.1", "127.0.0.1:51234"},
       200, 15, 84700ns,
       R"([hub/AbCdEfGhIj-000001] "GET http://127.0.0.1:8080/health HTTP/1.1" from 127.0.0.1:51234 - 200 15B in 84.7µs)"},
      {{"", "POST", "hub.local", "/api/v1/x?a=%20b", "HTTP/1.0", "[::1]:40000"},
       401, 24, 2ms,
       R"("POST http://hub.local/api/v1/x?a=%20b HTTP/1.0" from [::1]:40000 - 401 24B in 2ms)"},
      {{"abc", "get", "", "http://h/p", "HTTP/1.1", "203.0.113.7"},
       0, 0, 0ns,
       R"([abc] "get http://http://h/p HTTP/1.1" from 203.0.113.7 - 000 0B in 0s)"},
      {{"x", "GET", "h", "/", "HTTP/1.1", "a"}, 504, 1234567, 90s, R"([x] "GET http://h/ HTTP/1.1" from a - 504 1234567B in 1m30s)"},
      {{"x", "GET", "h", "/", "HTTP/1.1", "a"}, 99, 0, 999ns, R"([x] "GET http://h/ HTTP/1.1" from a - 099 0B in 999ns)"},
      // The widest numbers, written straight into the line.
      {{"x", "GET", "h", "/", "HTTP/1.1", "a"}, 2147483647, 18446744073709551615u, 1ns,
       R"([x] "GET http://h/ HTTP/1.1" from a - 2147483647 18446744073709551615B in 1ns)"},
  };
  for (const Case& c : cases) EXPECT_EQ(lineFor(c.sent, c.status, c.bytes, c.elapsed, false), c.line);
}

// Pins where each colour starts and stops. The blank after the identifier and after the method
// lies inside the coloured piece, as does the one before the byte count, while "from ... - " and "
// in " stay uncoloured.
TEST(LogLine, ColouredLayoutEndsEveryColouredPieceWithAReset) {
  const Sent sent{"hub/AbCdEfGhIj-000007", "GET", "hub:8080", "/health", "HTTP/1.1", "127.0.0.1:5"};
  EXPECT_EQ(lineFor(sent, 200, 15, 1500us, true),
            "\033[33m[hub/AbCdEfGhIj-000007] \033[0m"
            "\033[36m\"\033[0m"
            "\033[35;1mGET \033[0m"
            "\033[36mhttp://hub:8080/health HTTP/1.1\" \033[0m"
            "from 127.0.0.1:5 - "
            "\033[32;1m200\033[0m"
            "\033[34;1m 15B\033[0m"
            " in "
            "\033[32m1.5ms\033[0m");
  // Without an identifier the first piece and its colour are left out.
  const Sent anonymous{"", "PUT", "h", "/x", "HTTP/1.1", "a"};
  // 404 gives the yellow of the 4xx range, and 6s is past the 5s limit, so the time is red.
  EXPECT_EQ(lineFor(anonymous, 404, 19, 6s, true),
            "\033[36m\"\033[0m\033[35;1mPUT \033[0m\033[36mhttp://h/x HTTP/1.1\" \033[0mfrom a - "
            "\033[33;1m404\033[0m\033[34;1m 19B\033[0m in \033[31m6s\033[0m");
}

TEST(LogLine, StatusAndElapsedColours) {
  struct StatusCase {
    int status;
    std::string_view colour;
  };
  // The hundreds digit picks the colour, so the rows stand on both sides of each limit: 199 is
  // still blue, 200 already green. Status 0, nothing recorded, shares the blue of 1xx.
  const StatusCase statuses[] = {
      {0, "\033[34;1m"},   {101, "\033[34;1m"}, {199, "\033[34;1m"}, {200, "\033[32;1m"}, {299, "\033[32;1m"},
      {300, "\033[36;1m"}, {399, "\033[36;1m"}, {400, "\033[33;1m"}, {499, "\033[33;1m"}, {500, "\033[31;1m"},
      {599, "\033[31;1m"},
  };
  for (const StatusCase& c : statuses) {
    std::string line;
    appendAnswerPart(line, c.status, 0, 1ns, true);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", c.status);
    // Asking for the reset directly after the digits proves that the status colour does not run on
    // into the byte count.
    EXPECT_TRUE(line.starts_with(std::string(c.colour) + digits + "\033[0m")) << c.status << ": " << line;
  }

  struct ElapsedCase {
    duration::Duration elapsed;
    std::string_view end;
  };
  // Green below 500ms, yellow from there, red from 5s on. The rows come within one nanosecond of
  // each limit: 499999999ns against 500ms, 4999999999ns against 5s.
  const ElapsedCase elapsed[] = {
      {0ns, "\033[32m0s\033[0m"},
      {499999999ns, "\033[32m499.999999ms\033[0m"},
      {500ms, "\033[33m500ms\033[0m"},
      {4999999999ns, "\033[33m4.999999999s\033[0m"},
      {5s, "\033[31m5s\033[0m"},
      {1h, "\033[31m1h0m0s\033[0m"},
  };
  for (const ElapsedCase& c : elapsed) {
    std::string line;
    appendAnswerPart(line, 200, 0, c.elapsed, true);
    EXPECT_TRUE(line.ends_with(" in " + std::string(c.end))) << line;
  }
}

TEST(LogLine, ElapsedTimeText) {
  struct Case {
    duration::Duration elapsed;
    std::string_view text;
  };
  // Below a second one unit is used, with trailing zeros of the fraction dropped: 1500ns is 1.5µs,
  // 1001ns is 1.001µs. From a minute on the smaller units stay even when zero, so 1h reads 1h0m0s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {5400s + 500ms, "1h30m0.5s"},
  };
  for (const Case& c : cases) {
    std::string line;
    appendAnswerPart(line, 200, 0, c.elapsed, false);
    EXPECT_EQ(line, "200 0B in " + std::string(c.text));
  }
}

// The null device counts as a character device although nobody reads it, so the check is about the
// kind of descriptor and not about an interactive terminal. A pipe and a regular file stand for
// redirected output.
TEST(ColourMode, FollowsWhetherStandardOutputIsACharacterDevice) {
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // A writable array, because mkstemp replaces the X's in place.
  char fileName[] = "/tmp/vantorel-log-line-test.XXXXXX";
  int file = mkstemp(fileName);
  ASSERT_GE(file, 0);
  // The open descriptor keeps the file alive without its name, so nothing is left in /tmp even
  // when a later check fails.
  unlink(fileName);

  EXPECT_TRUE(isCharacterDevice(devNull));
  EXPECT_FALSE(isCharacterDevice(pipeEnds[1]));
  EXPECT_FALSE(isCharacterDevice(file));
  // Closed before the other descriptors and probed at once: an open in between could reuse the
  // number and make it valid again.
  close(devNull);
  EXPECT_FALSE(isCharacterDevice(devNull)) << "a closed descriptor";
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  close(file);

  // Decided at start; this test runs before anything redirects the output.
  EXPECT_EQ(colourMode(), isCharacterDevice(STDOUT_FILENO));
}

}  // namespace
}  // namespace vantorel::middleware
