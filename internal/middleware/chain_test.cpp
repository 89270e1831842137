// The five stages together on the real server, with handlers that exist
// only here: the request log line of each outcome, failure recovery with its
// report, the abort failure, and the deadline's 504; then the stages'
// bookkeeping on a request without a server.
#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/middleware/deadline.hpp"
#include "internal/middleware/log_line.hpp"
#include "internal/middleware/real_ip.hpp"
#include "internal/middleware/recoverer.hpp"
#include "internal/middleware/request_id.hpp"
#include "internal/middleware/request_log.hpp"
#include "internal/router/router.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/parsed_request.hpp"
#include "tests/support/recording_writer.hpp"
#include "tests/support/serving.hpp"

namespace vantorel::middleware {
namespace {

using testing::RecordingWriter;
using testing::requestFor;
using router::Router;
using testing::Serving;
using namespace std::chrono_literals;
using testing::Client;

// Collects what the process writes to fd while it lives.
class CapturedOutput {
 public:
  // Flushing every stdio stream first sends text already buffered to the original target, so it
  // cannot turn up in the capture. Only bytes that reach the descriptor itself are collected.
  explicit CapturedOutput(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = memfd_create("captured", MFD_CLOEXEC);
    // This duplicate keeps the original target open: dup2 below closes what fd led to, and
    // restore() needs something to put back.
    saved_ = dup(fd);
    if (file_ < 0 || saved_ < 0 || dup2(file_, fd) < 0) throw std::runtime_error("cannot capture output");
  }
  // A copy would hold the same descriptor numbers and close them a second time, perhaps after they
  // had been given to something else.
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // Safe in either order with text(): restore() does nothing once it has run, while file_ stays
  // open until here, so the capture can still be read after it has stopped.
  ~CapturedOutput() {
    restore();
    close(file_);
  }

  // Stops capturing; everything written so far.
  std::string text() {
    // Restoring comes first, so that nothing written while the file is being read can slip into
    // the result.
    restore();
    return soFar();
  }

  // Everything written so far, capturing on.
  std::string soFar() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      // pread names its own offset. The captured descriptor shares one file position with file_,
      // so a plain read or a seek would move the place where the next output lands. It also lets
      // several threads call soFar() while writing goes on.
      ssize_t n = pread(file_, buffer, sizeof buffer, at);
      // Zero is the end of the file and a negative result an error; both end the loop with what
      // has been read up to then.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  // Runs at most once with effect: saved_ becomes -1 after the first call. The dup2 must come
  // before the close, since saved_ is the capture's only hold on the original target.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// The text without terminal colours, for checks that hold in both modes.
std::string withoutColours(const std::string& text) {
  // Matches an escape, "[", any digits and semicolons, then "m", so both "\033[32m" and
  // "\033[32;1m" vanish whole. It is static because building a regex is costly and every case
  // needs it.
  static const std::regex colour("\033\\[[0-9;]*m");
  return std::regex_replace(text, colour, "");
}

// What the test handlers saw of their deadline.
std::atomic<bool> expiredAtStart{false};
// Both flags are atomic because handlers set them while serving and the test body reads them. They
// outlive a request, so the table test clears them before each case.
std::atomic<bool> expiredAtEnd{false};

// A cancelled request counts as not expired here: only DeadlineExceeded sets the flag, and any
// other state clears it.
void noteDeadline(const httpd::Request& request, std::atomic<bool>& flag) {
  flag = request.context.done() == httpd::Context::Done::DeadlineExceeded;
}

void ok(httpd::ResponseWriter& response, httpd::Request& request) {
  noteDeadline(request, expiredAtStart);
  response.write("ok");
}

// Leaves the response untouched, so the status is decided by what surrounds the handler: the
// server's empty 200 normally, or the deadline stage's 504 once the time is up.
void silent(httpd::ResponseWriter&, httpd::Request& request) { noteDeadline(request, expiredAtStart); }

const std::string failAfterBodyText = "failed after the body";
// Filled in when the handler runs, just before it throws, so it must not be read until a request
// has reached the handler.
int failAfterBodyLine = 0;

// Kept out of line so that the function has a stack frame of its own for the report to name;
// inlined, the failure could be attributed to its caller.
[[gnu::noinline]] void failAfterBody(httpd::ResponseWriter& response, httpd::Request&) {
  response.writeHeader(200);
  response.write("partial");
  // The throw must stay on the very next line, because the report is compared with this number. A
  // line put between the two breaks the test.
  failAfterBodyLine = __LINE__ + 1;
  throw std::runtime_error(failAfterBodyText);
}

const std::string failBeforeWritingText = "failed before writing";
int failBeforeWritingLine = 0;

[[gnu::noinline]] void failBeforeWriting(httpd::ResponseWriter&, httpd::Request&) {
  // As above, the + 1 ties this assignment to the throw directly below it.
  failBeforeWritingLine = __LINE__ + 1;
  throw std::logic_error(failBeforeWritingText);
}

void abortAfterBody(httpd::ResponseWriter& response, httpd::Request&) {
  // These 7 bytes are counted in the log line although the client receives none of them.
  response.write("partial");
  throw httpd::AbortResponse{};
}

// Runs until its deadline has passed, then returns without writing.
void slow(httpd::ResponseWriter&, httpd::Request& request) {
  noteDeadline(request, expiredAtStart);
  // A limit of the handler's own, so that a deadline that never arrives makes the test fail on
  // expiredAtEnd instead of hanging.
  auto limit = std::chrono::steady_clock::now() + 5s;
  while (request.context.done() == httpd::Context::Done::No && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  noteDeadline(request, expiredAtEnd);
}

// The order matters, the first stage being the outermost. The log stage surrounds the recoverer,
// so it sees the 500 that recovery writes. The deadline stage is innermost, so with a time-out of
// zero its 504 is recorded as the failure passes, before recovery can answer 500.
std::unique_ptr<Router> chain(duration::Duration writeTimeout) {
  auto root = std::make_unique<Router>();
  root->use(requestId);
  root->use(realIp);
  root->use(requestLog);
  root->use(recoverer);
  root->use(deadline(writeTimeout));
  root->handle("GET", "/ok", ok);
  root->handle("GET", "/silent", silent);
  root->handle("GET", "/fail-after-body", failAfterBody);
  root->handle("GET", "/fail-before-writing", failBeforeWriting);
  root->handle("GET", "/abort", abortAfterBody);
  root->handle("GET", "/slow", slow);
  return root;
}

// The line is held by pointer because its value is known only after the handler has thrown; a copy
// made at start-up would stay 0.
struct Failure {
  std::string text;
  std::string function;  // the failing frame's name as the report writes it
  const int* line;
};

// These copy the message strings during start-up, so they must stay below them: within one source
// file, globals are initialised in the order they are defined.
const Failure afterBody{failAfterBodyText, "vantorel::middleware::(anonymous namespace)::failAfterBody",
                        &failAfterBodyLine};
const Failure beforeWriting{failBeforeWritingText, "vantorel::middleware::(anonymous namespace)::failBeforeWriting",
                            &failBeforeWritingLine};

// What the client receives and what is logged are separate expectations, since they differ in
// several cases: an abort is logged as 200 with 7 bytes while the client sees only a closed
// connection.
struct Case {
  std::string_view name;
  duration::Duration writeTimeout;
  std::string target;
  std::string fields;  // extra request header lines
  int status;          // what the client receives; 0: no response, the connection closes
  std::string body;
  int logged;          // the status in the request log
  std::size_t loggedBytes;
  const Failure* failure;  // the failure report expected on standard error, if any
  bool expiredAtStart = false;
};

// Each case gets a fresh router, server and connection, so no state of one outcome carries over to
// the next. The request's identifier ties the log line to its case.
TEST(RequestChain, EachOutcomeAsTheClientAndTheLogsSeeIt) {
  const Case cases[] = {
      {"answered", 10s, "/ok", "", 200, "ok", 200, 2, nullptr},
      {"nothing written: the server's empty 200, logged 000", 10s, "/silent", "", 200, "", 0, 0, nullptr},
      {"failure after a 200 and some body", 10s, "/fail-after-body", "", 200, "partial", 200, 7, &afterBody},
      {"failure before writing", 10s, "/fail-before-writing", "", 500, "", 500, 0, &beforeWriting},
      {"failure on an upgrade: no status", 10s, "/fail-before-writing", "Connection: Upgrade\r\n", 200, "", 0, 0,
       &beforeWriting},
      {"upgrade is compared exactly", 10s, "/fail-before-writing", "Connection: upgrade\r\n", 500, "", 500, 0,
       &beforeWriting},
      {"abort: nothing sent, no report", 10s, "/abort", "", 0, "", 200, 7, nullptr},
      {"write timeout zero: an answer still goes out", 0s, "/ok", "", 200, "ok", 200, 2, nullptr, true},
      {"write timeout zero: silence is 504", 0s, "/silent", "", 504, "", 504, 0, nullptr, true},
      {"write timeout zero: 504 comes before the recovery's 500", 0s, "/fail-before-writing", "", 504, "", 504, 0,
       &beforeWriting},
      {"past a positive write timeout: 504 logged, nothing sent", 300ms, "/slow", "", 0, "", 504, 0, nullptr},
      {"largest write timeout: answered", duration::Duration::max(), "/ok", "", 200, "ok", 200, 2, nullptr},
      {"largest write timeout: nothing written, no 504", duration::Duration::max(), "/silent", "", 200, "", 0, 0,
       nullptr},
      {"smallest write timeout: an answer still goes out", -duration::Duration::max(), "/ok", "", 200, "ok", 200, 2,
       nullptr, true},
      {"smallest write timeout: silence is 504", -duration::Duration::max(), "/silent", "", 504, "", 504, 0, nullptr,
       true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    expiredAtStart = false;
    expiredAtEnd = false;
    // Declared before the server, and so destroyed after it.
    std::unique_ptr<Router> root = chain(c.writeTimeout);
    Serving server(testing::servingSettings(root->handler(), c.writeTimeout));
    unsigned short port = server.awaitPort(5s);
    ASSERT_NE(port, 0) << "the server did not bind a port";
    auto client = Client::connect(port);
    ASSERT_TRUE(client.has_value()) << client.error();
    // c is a reference into the array, so the subtraction gives its index: the first case sends
    // "case-0". Iterating by value would break this.
    const std::string id = "case-" + std::to_string(&c - cases);

    std::string logged;
    std::string reported;
    std::expected<testing::Response, std::string> response;
    testing::Ending ending;
    {
      // The captures begin only after the server has bound its port and the client has connected,
      // so output from starting up stays out of the comparison.
      CapturedOutput out(STDOUT_FILENO);
      CapturedOutput err(STDERR_FILENO);
      // Each entry in fields ends with its own CRLF, so an empty one leaves just the blank line
      // that ends the headers.
      client->send("GET " + c.target + " HTTP/1.1\r\nHost: test.local\r\nX-Request-Id: " + id + "\r\n" + c.fields +
                   "\r\n");
      // The answer or the close is awaited before the captures are read. This relies on the log
      // line and the report being written before either reaches the client.
      if (c.status != 0) {
        response = client->read();
      } else {
        ending = client->awaitClose(5000ms);
      }
      logged = out.text();
      reported = err.text();
    }

    if (c.status != 0) {
      ASSERT_TRUE(response.has_value()) << response.error();
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body, c.body);
    } else {
      EXPECT_TRUE(ending.closed) << "connection still open";
      EXPECT_EQ(ending.bytes, "") << "the client must receive nothing";
    }

    char status[8];
    // Pads to three digits, so a request for which no status was recorded, logged as 0, is
    // expected as "000".
    std::snprintf(status, sizeof status, "%03d", c.logged);
    std::string expectedLine = "[" + id + "] \"GET http://test.local" + c.target + " HTTP/1.1\" from 127.0.0.1:" +
                               std::to_string(client->localPort()) + " - " + status + " " +
                               std::to_string(c.loggedBytes) + "B in ";
    std::smatch parts;
    // parts keeps iterators into this string, so it has to be a named variable that outlives the
    // match.
    std::string plain = withoutColours(logged);
    // The whole output must match, and "." does not match a newline, so a second line fails the
    // test. The greedy group stops before the last " in ", leaving the date and the elapsed time,
    // which vary, outside the comparison. The " in " is added back below.
    static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*) in ([0-9.]+(ns|µs|ms|s))\n)");
    ASSERT_TRUE(std::regex_match(plain, parts, line)) << "one request log line expected:\n" << logged;
    EXPECT_EQ(parts[1].str() + " in ", expectedLine);
    // The colour mode is settled once at start-up from the standard output of that moment.
    // Redirecting it to the capture file therefore does not switch colours off, and both modes
    // have to be accepted.
    if (colourMode()) {
      EXPECT_NE(logged, plain);
    } else {
      EXPECT_EQ(logged, plain) << "no colours when standard output is not a terminal";
    }

    // Only ok, silent and slow note the deadline at their start. For the failing and aborting
    // handlers the flag keeps its reset value, which is why the failing case with a zero time-out
    // still expects false.
    EXPECT_EQ(expiredAtStart.load(), c.expiredAtStart) << "the deadline the handler saw at its start";
    if (c.target == "/slow") {
      EXPECT_TRUE(expiredAtEnd.load()) << "the handler saw its deadline pass";
    }

    if (c.failure == nullptr) {
      EXPECT_EQ(reported, "");
      continue;
    }
    std::string report = withoutColours(reported);
    // __FILE__ is right here only because the throwing handlers live in the same source file as
    // this check. Only the head is compared; the rest of the report may vary.
    std::string head = "\n panic: " + c.failure->text + "\n \n -> " + c.failure->function + "\n ->   " + __FILE__ +
                       ":" + std::to_string(*c.failure->line) + "\n\n";
    EXPECT_TRUE(report.starts_with(head)) << "expected the report to start with:\n" << head << "\ngot:\n" << report;
    // Searching from position 1 skips the heading that starts the report at position 0, so any
    // match is a second report.
    EXPECT_EQ(report.find("\n panic: ", 1), std::string::npos) << "one report per failure";
  }
}

// No X-Request-Id is sent, so the identifier has to be a generated one: the prefix, a dash and six
// digits. Of the two forwarded addresses the first is logged, without a port.
TEST(RequestChain, TheIdentifierAndTheForwardedAddressReachTheLogLine) {
  std::unique_ptr<Router> root = chain(10s);
  Serving server(testing::servingSettings(root->handler(), 10s));
  unsigned short port = server.awaitPort(5s);
  ASSERT_NE(port, 0) << "the server did not bind a port";
  auto client = Client::connect(port);
  ASSERT_TRUE(client.has_value()) << client.error();
  std::string logged;
  {
    CapturedOutput out(STDOUT_FILENO);
    client->send("GET /ok HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n\r\n");
    auto response = client->read();
    logged = withoutColours(out.text());
  }
  std::string expected = "\\[" + requestIdPrefix() + "-\\d{6}\\] \"GET http://h/ok HTTP/1.1\" from 203\\.0\\.113\\.7 - 200 2B in ";
  EXPECT_TRUE(std::regex_search(logged, std::regex(expected))) << logged;
}

// Many connections on one thread: the lines of a turn of its event loop
// are written together, and still each before its answer leaves.
TEST(RequestChain, EveryAnswerFindsItsLineWritten) {
  std::unique_ptr<Router> root = chain(10s);
  httpd::Settings settings = testing::servingSettings(root->handler(), 10s);
  settings.threads = 1;
  Serving server(std::move(settings));
  unsigned short port = server.awaitPort(5s);
  ASSERT_NE(port, 0) << "the server did not bind a port";

  constexpr int clients = 8;
  constexpr int requestsEach = 40;
  constexpr int pipelined = 10;
  // One slot per thread, the last for the pipelining client. Each thread touches only its own
  // element, so no lock is needed; an empty string means no failure.
  std::vector<std::string> failures(clients + 1);
  std::string logged;
  {
    CapturedOutput out(STDOUT_FILENO);
    auto request = [](const std::string& id) {
      return "GET /ok HTTP/1.1\r\nHost: h\r\nX-Request-Id: " + id + "\r\n\r\n";
    };
    // What is missing: the answer, or its line in the log by the time the
    // answer is in.
    auto check = [&](Client& client, const std::string& id) -> std::string {
      // The answer must be read before the log is searched. Searching first could miss a line that
      // was still written in time, and report a failure that is none.
      auto response = client.read();
      if (!response || response->status != 200) return id + ": no answer";
      // The brackets make the match exact: without them "c1-1" would also be found in the line of
      // "c1-10".
      if (out.soFar().find("[" + id + "]") == std::string::npos) return id + ": answered before its line was written";
      return "";
    };
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      // c is captured by value because the loop goes on changing it. Everything else is captured
      // by reference and outlives the threads, which are joined before this block ends.
      threads.emplace_back([&, c] {
        auto client = Client::connect(port);
        if (!client) return void(failures[c] = client.error());
        // The first failure ends the loop, so a later success cannot overwrite it with an empty
        // string.
        for (int i = 0; i < requestsEach && failures[c].empty(); ++i) {
          std::string id = "c" + std::to_string(c) + "-" + std::to_string(i);
          client->send(request(id));
          failures[c] = check(*client, id);
        }
      });
    }
    threads.emplace_back([&] {
      auto client = Client::connect(port);
      if (!client) return void(failures[clients] = client.error());
      std::string all;
      for (int i = 0; i < pipelined; ++i) all += request("p-" + std::to_string(i));
      // All ten requests go out in one send, before any answer is read, so several can be waiting
      // on the connection at once. The answers are then checked in the order of the requests.
      client->send(all);
      for (int i = 0; i < pipelined && failures[clients].empty(); ++i) {
        failures[clients] = check(*client, "p-" + std::to_string(i));
      }
    });
    // Destroying the jthreads joins them. This has to happen before the capture is stopped and
    // before the failure slots are read.
    threads.clear();
    logged = out.text();
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  std::size_t lines = 0;
  for (char c : logged) lines += c == '\n';
  // 8 clients with 40 requests each, and 10 pipelined ones, make 330 lines; a lost or doubled line
  // changes the count.
  EXPECT_EQ(lines, std::size_t{clients * requestsEach + pipelined}) << "one line per request";
}

// Without a server: what the stages leave on the request, and their rules
// for failures that pass through them.
TEST(RequestChain, TheLogLineIsWrittenWhenAFailurePassesThrough) {
  std::optional<httpd::Request> request = requestFor("GET", "/x");
  request->host = "h";
  request->remoteAddress = "a";
  RecordingWriter writer;
  bool sawEntry = false;
  httpd::Handler handler = requestLog([&](httpd::ResponseWriter& response, httpd::Request& r) {
    // The inner stage must be given the recorder itself rather than the test's writer, otherwise
    // the 418 set below would not reach the log line.
    LogEntry* entry = r.context.value(logEntryKey);
    sawEntry = entry != nullptr && entry->recorder == &response;
    response.writeHeader(418);
    throw std::runtime_error("passing through");
  });
  std::string logged;
  {
    CapturedOutput out(STDOUT_FILENO);
    EXPECT_THROW(handler(writer, *request), std::runtime_error);
    logged = withoutColours(out.text());
  }
  EXPECT_TRUE(sawEntry) << "the entry, with its recorder, is attached while the inner stages run";
  EXPECT_EQ(request->context.value(logEntryKey), nullptr) << "and detached afterwards";
  // The identifier stage is not part of this handler, so the line goes from the time straight to
  // the quoted request, with no bracketed part.
  EXPECT_TRUE(std::regex_match(logged, std::regex(R"(\S+ \S+ "GET http://h/x HTTP/1.1" from a - 418 0B in \S+\n)")))
      << logged;
}

TEST(RequestChain, ARequestServedInsideAnotherGetsALineOfItsOwn) {
  httpd::Handler chain;
  // The lambda captures chain by reference so that it can call the finished handler from within
  // itself; a copy taken here would still be empty.
  chain = requestLog([&](httpd::ResponseWriter& response, httpd::Request& r) {
    if (r.target == "/outer") {
      std::optional<httpd::Request> inner = requestFor("GET", "/inner");
      inner->host = "h";
      inner->remoteAddress = "b";
      RecordingWriter innerWriter;
      // The inner request finishes, and logs its 202, before the outer one sets its 201. That is
      // why the inner line is expected first.
      chain(innerWriter, *inner);
    }
    response.writeHeader(r.target == "/outer" ? 201 : 202);
  });
  std::optional<httpd::Request> outer = requestFor("GET", "/outer");
  outer->host = "h";
  outer->remoteAddress = "a";
  std::optional<httpd::Request> next = requestFor("GET", "/next");
  RecordingWriter writer;
  RecordingWriter nextWriter;
  std::string logged;
  {
    CapturedOutput out(STDOUT_FILENO);
    chain(writer, *outer);
    chain(nextWriter, *next);
    logged = withoutColours(out.text());
  }
  EXPECT_TRUE(std::regex_match(logged, std::regex(R"(\S+ \S+ "GET http://h/inner HTTP/1.1" from b - 202 0B in \S+\n)"
                                                  R"(\S+ \S+ "GET http://h/outer HTTP/1.1" from a - 201 0B in \S+\n)"
                                                  R"(\S+ \S+ "GET http:///next HTTP/1.1" from  - 202 0B in \S+\n)")))
      << logged;
}

TEST(RequestChain, TheDeadlineIsReleasedAndOnlyItsOwnExpiryAnswers504) {
  using Clock = httpd::Context::Clock;
  struct Case {
    std::string_view name;
    duration::Duration writeTimeout;
    bool cancelled;
    bool fails;
    int recorded;  // the status the writer got
  };
  // The extreme values test the clock arithmetic. 9'223'372'036 s is 9,223,372,036,000,000,000 ns,
  // just below the signed 64-bit limit of 9,223,372,036,854,775,807, so adding it in nanoseconds
  // to a clock reading above about 0.85 s would overflow.
  const Case cases[] = {
      {"expired", 0s, false, false, 504},
      {"expired, failing", 0s, false, true, 504},
      {"cancelled by the client, not expired: no 504", 0s, true, false, 0},
      {"not expired", 10s, false, false, 0},
      {"negative write timeout: expired", -1s, false, false, 504},
      {"largest write timeout: not expired", duration::Duration::max(), false, false, 0},
      {"largest in whole seconds: not expired", 9'223'372'036s, false, false, 0},
      {"lowest count: expired", duration::Duration::min(), false, false, 504},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::optional<httpd::Request> request = requestFor("GET", "/");
    std::atomic<bool> cancelled{c.cancelled};
    request->context.setCancellation(&cancelled);
    // An existing deadline far enough away to tell apart two things: that the stage puts it back
    // afterwards, and that it wins over a longer write time-out.
    Clock::time_point outer = Clock::now() + 1h;
    request->context.setDeadline(outer);
    Clock::time_point seen{};
    httpd::Handler handler = deadline(c.writeTimeout)([&](httpd::ResponseWriter&, httpd::Request& r) {
      seen = r.context.deadline();
      if (c.fails) throw std::runtime_error("failing");
    });
    RecordingWriter writer;
    Clock::time_point before = Clock::now();
    if (c.fails) {
      EXPECT_THROW(handler(writer, *request), std::runtime_error);
    } else {
      handler(writer, *request);
    }
    EXPECT_EQ(request->context.deadline(), outer) << "the outer deadline comes back";
    // before is read after outer was computed, so the difference is at most one hour. The largest
    // time-outs exceed it and must leave the outer deadline in force; 10s does not, and is checked
    // against a range.
    if (c.writeTimeout >= outer - before) {
      EXPECT_EQ(seen, outer) << "the outer deadline is the earlier one";
    } else if (c.writeTimeout > 0s) {
      // The stage reads the clock somewhere between before and this check, so its deadline must
      // lie between the two readings plus the time-out.
      EXPECT_GE(seen, before + c.writeTimeout);
      EXPECT_LE(seen, Clock::now() + c.writeTimeout);
    } else {
      EXPECT_LE(seen, Clock::now());
    }
    // Comparing the whole list of calls also catches a 504 written twice, or one written where
    // none is due.
    EXPECT_EQ(writer.writeHeaderCalls(), c.recorded != 0 ? std::vector<int>{c.recorded} : std::vector<int>{});
  }

  // A child deadline never outlasts its parent's.
  std::optional<httpd::Request> request = requestFor("GET", "/");
  Clock::time_point parent = Clock::now() + 1s;
  request->context.setDeadline(parent);
  Clock::time_point seen{};
  RecordingWriter writer;
  // One hour is asked for under a parent with one second left, so the handler must see the
  // parent's deadline unchanged.
  deadline(1h)([&](httpd::ResponseWriter&, httpd::Request& r) { seen = r.context.deadline(); })(writer, *request);
  EXPECT_EQ(seen, parent);
}

TEST(RequestChain, RecoveryWithoutALogEntryAnswersThroughItsOwnWriter) {
  std::optional<httpd::Request> request = requestFor("GET", "/");
  RecordingWriter writer;
  std::string reported;
  {
    CapturedOutput err(STDERR_FILENO);
    // An int is not a std::exception and has no message, so the report has to fall back on naming
    // its type.
    recoverer([](httpd::ResponseWriter&, httpd::Request&) { throw 7; })(writer, *request);
    reported = withoutColours(err.text());
  }
  EXPECT_EQ(writer.writeHeaderCalls(), std::vector<int>{500});
  EXPECT_TRUE(reported.starts_with("\n panic: exception of type int\n \n -> ")) << reported;

  RecordingWriter aborted;
  {
    CapturedOutput err(STDERR_FILENO);
    // The abort has to pass through recovery unchanged, with no 500 written, so that whatever is
    // further out can still act on it.
    EXPECT_THROW(recoverer([](httpd::ResponseWriter&, httpd::Request&) { throw httpd::AbortResponse{}; })(aborted, *request),
                 httpd::AbortResponse);
    reported = err.text();
  }
  EXPECT_TRUE(aborted.writeHeaderCalls().empty());
  EXPECT_EQ(reported, "") << "the abort failure is not reported";
}

}  // namespace
}  // namespace vantorel::middleware
