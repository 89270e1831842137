// The server as a client on the loopback interface sees it: framing,
// keep-alive, the server's own answers, what reaches a handler, failures,
// time-outs and shutdown. Every socket operation waits a bounded time.
#include "internal/httpd/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/serving.hpp"
#include "tests/support/signal.hpp"

namespace vantorel::httpd {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Clock;
using testing::Ending;
using testing::Family;
using testing::Milliseconds;
using testing::Response;

using testing::ServeResult;
using testing::Serving;
using testing::Signal;

long long millis(Clock::duration d) { return std::chrono::duration_cast<Milliseconds>(d).count(); }

// Turns a failed step into an exception, which Google Test reports as a failure of the running
// test. Helpers that return a value, such as connectTo(), need this, since the ASSERT macros can
// only leave functions that return void. The value is moved out, so T need not be copyable.
template <typename T>
T must(std::expected<T, std::string> value, std::string_view what) {
  // The text reads "connect: " and then the error, so a failure names the step that went wrong.
  if (!value) throw std::runtime_error(std::string(what) + ": " + value.error());
  return std::move(*value);
}

// Throws through must() when no connection comes about, so callers can use the result without a
// check.
Client connectTo(unsigned short port, Family family = Family::v4) {
  return must(Client::connect(port, family), "connect");
}

// A request with a Host field and extra fields (each ending in CRLF).
std::string request(std::string_view method, std::string_view target, std::string_view extra = {}) {
  // The last CRLF is the blank line that ends the head. A body is appended by the caller, who must
  // have announced it in extra: request("POST", "/b", "Content-Length: 4\r\n") + "body" is one
  // complete request.
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test.local\r\n" +
         std::string(extra) + "\r\n";
}

std::string get(std::string_view target, std::string_view extra = {}) { return request("GET", target, extra); }

// What a handler saw, copied out of the Request before it goes away.
struct Seen {
  std::string method;
  std::string target;
  std::string path;
  std::string rawPath;
  std::string query;
  std::string proto;
  int protoMajor = 0;
  int protoMinor = 0;
  std::string host;
  // Fields in the order in which they came, duplicates included, so tests can count them as well
  // as look them up.
  Header header;
  std::string remoteAddress;
};

// Shared by the server's threads, which record, and the test's thread, which looks. The mutex
// guards the list, and the readers hand out a copy, a number or a yes or no, so no reference into
// the list escapes the lock while another request may still make it grow.
class Recorder {
 public:
  // Runs on the handler's thread. The copies are made before the lock is taken, so requests
  // handled at the same time wait for each other only while one entry is appended.
  void record(const Request& r) {
    Seen seen;
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.rawPath = r.rawPath;
    seen.query = r.query;
    seen.proto = r.proto;
    seen.protoMajor = r.protoMajor;
    seen.protoMinor = r.protoMinor;
    seen.host = r.host;
    seen.header = r.header;
    seen.remoteAddress = r.remoteAddress;
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
  }

  // A copy of the list, so that a test can walk through it while handlers go on recording.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

  // Compares the path as it was sent, before percent-decoding: a request for /a%20b is found under
  // that spelling and not as "/a b".
  bool sawPath(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.rawPath == path; });
  }

  bool awaitCount(std::size_t count, Milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return seen_.size() >= count; });
  }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// For failure messages. The optional is looked at first, since an empty one means that
// listenAndServe() has not returned; only then does the result inside tell success from an error.
std::string describe(const std::optional<ServeResult>& result) {
  if (!result) return "still serving";
  if (*result) return "success";
  return "error: " + result->error().text();
}

// A Date value must be an IMF-fixdate close to the present.
::testing::AssertionResult isCurrentDate(std::string_view value) {
  std::string text(value);
  std::tm parts{};
  // strptime() returns null when the text does not match, and otherwise the place where it
  // stopped. Text left over after "GMT" therefore shows as a character other than the terminating
  // zero.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // The length is checked apart from the parse because strptime() also takes a day of one digit.
  // The fixed form has 4 characters of weekday and comma, 2 of day, 3 of month, 4 of year, 8 of
  // time and 3 of zone, with five blanks between them: 29.
  if (text.size() != 29 || end == nullptr || *end != '\0') {
    return ::testing::AssertionFailure() << "\"" << text << "\" is not an IMF-fixdate";
  }
  // timegm() reads the parts as UTC, so the machine's time zone does not matter. Both times become
  // signed before the subtraction, and a Date ahead of the clock gives a negative or positive skew
  // that llabs() treats alike. Five seconds leave room for a slow run.
  long long skew = static_cast<long long>(timegm(&parts)) - static_cast<long long>(std::time(nullptr));
  if (std::llabs(skew) > 5) return ::testing::AssertionFailure() << "\"" << text << "\" is " << skew << " s off";
  return ::testing::AssertionSuccess();
}

using Behaviour = std::function<void(ResponseWriter&, Request&)>;

// Holds one server and the record of what reached its handler. A test calls start() or
// startRecording() and then talks to port. TearDown() runs after the test's body has returned,
// when the body's locals are gone, so a handler that refers to such locals must have finished by
// the end of the body.
class ServerTest : public ::testing::Test {
 protected:
  static Settings settingsFor(Handler handler) { return testing::servingSettings(std::move(handler)); }

  // A handler that records each request and then behaves as then says.
  Handler recording(Behaviour then = nullptr) {
    // The request is recorded before the behaviour runs. A test that has read a response can
    // therefore rely on the count without waiting, and a request whose handler throws is counted
    // as well. Without a behaviour nothing is written, and the server sends an empty 200.
    return [this, then = std::move(then)](ResponseWriter& writer, Request& request) {
      recorder.record(request);
      if (then) then(writer, request);
    };
  }

  // Calling it again replaces the running server, because emplace() destroys the old one before it
  // makes the new one. The ASSERT leaves this function alone, not the test, which is why tests
  // wrap the call in ASSERT_NO_FATAL_FAILURE.
  void start(Settings settings) {
    serving.emplace(std::move(settings));
    port = serving->awaitPort(3s);
    // Port 0 means that nothing was bound in time. The result is asked for without waiting, only
    // to put the reason into the message.
    ASSERT_NE(port, 0) << "server did not bind: " << describe(serving->await(0ms));
  }

  void startRecording(Behaviour then = nullptr) { start(settingsFor(recording(std::move(then)))); }

  void TearDown() override { serving.reset(); }

  // Declared before serving and so destroyed after it: handlers reach it through the fixture's
  // pointer for as long as the server lives.
  Recorder recorder;
  std::optional<Serving> serving;
  unsigned short port = 0;
};

// Reads the body in pieces of pieceSize bytes; what reading failed with
// between angle brackets at the end.
std::string readInPieces(Request& request, std::size_t pieceSize) {
  std::string body;
  std::string piece(pieceSize, '\0');
  for (;;) {
    // A read may bring fewer bytes than piece can hold. Zero is the end of the body; an error ends
    // the loop too, but keeps what came before it, as in "abc<request body: bad chunk>".
    auto got = request.readBody(piece);
    if (!got) return body + "<" + got.error().text() + ">";
    if (*got == 0) return body;
    EXPECT_LE(*got, pieceSize);
    // piece keeps its full size from one read to the next, so just the first *got bytes belong to
    // this read; the rest are left from earlier ones.
    body.append(piece, 0, *got);
  }
}

// Echoes the method, the raw path and the body, so that a response shows
// which request it answers.
void echo(ResponseWriter& writer, Request& request) {
  // Gives "GET /first" without a body and "POST /second body-second" with one. The blank before
  // the body is written only when there is a body, so an empty one leaves no trace.
  writer.write(request.method + " " + request.rawPath);
  std::string body = readInPieces(request, 4096);
  if (!body.empty()) writer.write(" " + body);
}

// ---------------------------------------------------------------------------
// Responses

TEST_F(ServerTest, CompleteResponseCarriesDateAndItsContentLength) {
  struct Case {
    std::string path;
    std::optional<std::string> body;  // nullopt: the handler writes nothing at all
  };
  // Writing nothing and writing an empty string must look the same to the client: Content-Length:
  // 0. The 100000 bytes must go out with a length as well, since the handler never flushes.
  const std::vector<Case> cases = {
      {"/nothing", std::nullopt},
      {"/empty-write", std::string()},
      {"/short", "hello"},
      {"/long", std::string(100000, 'x')},
  };
  ASSERT_NO_FATAL_FAILURE(startRecording([&cases](ResponseWriter& writer, Request& request) {
    for (const Case& c : cases) {
      if (c.path == request.path && c.body) writer.write(*c.body);
    }
  }));
  // One connection carries all four exchanges. A Content-Length that did not match the bytes sent
  // would shift the start of the next response and show there.
  Client client = connectTo(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(client.send(get(c.path)));
    Response response = must(client.read(), "response");
    std::string expected = c.body.value_or("");
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.count("Content-Length"), 1u);
    EXPECT_EQ(response.header.get("Content-Length"), std::to_string(expected.size()));
    EXPECT_FALSE(response.header.contains("Transfer-Encoding"));
    EXPECT_EQ(response.count("Date"), 1u);
    EXPECT_TRUE(isCurrentDate(response.header.get("Date")));
    EXPECT_EQ(response.body, expected);
  }
  EXPECT_EQ(recorder.count(), cases.size());
}

TEST_F(ServerTest, HeadGetsTheHeadOfGetWithoutTheBody) {
  const std::string body = "the body a GET would carry";
  ASSERT_NO_FATAL_FAILURE(startRecording([&body](ResponseWriter& writer, Request&) {
    writer.header().set("X-Kind", "resource");
    writer.write(body);
  }));
  Client client = connectTo(port);
  // Pipelined, so that a body wrongly sent after the HEAD answer would be
  // read as the start of the GET answer.
  ASSERT_TRUE(client.send(request("HEAD", "/r") + request("GET", "/r")));
  Response head = must(client.read(/*toHead=*/true), "HEAD response");
  Response full = must(client.read(), "GET response");

  EXPECT_EQ(head.statusLine, full.statusLine);
  EXPECT_EQ(head.header.get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(full.header.get("Content-Length"), std::to_string(body.size()));
  // Date is left out because the two answers may fall on either side of a change of second. The
  // other fields are compared as a list, so their order has to agree too.
  auto withoutDate = [](const Response& r) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : r.header.fields()) {
      if (!equalsIgnoringCase(f.name, "Date")) fields.emplace_back(f.name, f.value);
    }
    return fields;
  };
  EXPECT_EQ(withoutDate(head), withoutDate(full));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(full.body, body);
  // Nothing may be left over once both answers have been taken off the connection.
  EXPECT_EQ(client.pending(), "");

  auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[1].method, "GET");
}

TEST_F(ServerTest, StatusesWithoutBodySendNone) {
  // Guards taken, which handlers fill on the server's threads and the test reads on its own.
  std::mutex mutex;
  std::vector<std::size_t> taken;
  ASSERT_NO_FATAL_FAILURE(startRecording([&](ResponseWriter& writer, Request& request) {
    if (request.path == "/next") {
      writer.write("next");
      return;
    }
    // The path carries the status: "/204" without its slash becomes 204.
    writer.writeHeader(std::stoi(request.path.substr(1)));
    // For these statuses write() takes none of the bytes and says so by returning 0. Both results
    // are checked at the end of the test.
    std::size_t n = writer.write("bytes that must not be sent");
    std::lock_guard lock(mutex);
    taken.push_back(n);
  }));
  for (int status : {204, 304}) {
    SCOPED_TRACE(status);
    Client client = connectTo(port);
    ASSERT_TRUE(client.send(get("/" + std::to_string(status)) + get("/next")));
    Response bodiless = must(client.read(), "bodiless response");
    EXPECT_EQ(bodiless.status, status);
    EXPECT_FALSE(bodiless.header.contains("Transfer-Encoding"));
    // A 304 may name the length that the full response would have had, so the absence of
    // Content-Length is asked of 204 alone.
    if (status == 204) {
      EXPECT_FALSE(bodiless.header.contains("Content-Length"));
    }
    // Any byte of a body would sit in front of the next status line.
    Response next = must(client.read(), "response after the bodiless one");
    EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next.body, "next");
  }
  // Both entries are in by now: each handler had returned before /next was handled on the same
  // connection.
  std::lock_guard lock(mutex);
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 0}));
}

TEST_F(ServerTest, LineBreaksInFieldValuesCannotStartAField) {
  struct Case {
    std::string value;
    std::string sent;  // as the client must read it back
  };
  // Each CR and each LF turns into one blank, so the text keeps its length: "\r\n" gives two
  // blanks, and the blank line in the fourth case gives four. That case would otherwise end the
  // head and start a forged response.
  const std::vector<Case> cases = {
      {"a\r\nInjected: crlf", "a  Injected: crlf"},
      {"b\nInjected: lf", "b Injected: lf"},
      {"c\rInjected: cr", "c Injected: cr"},
      {"d\r\n\r\nHTTP/1.1 200 OK", "d    HTTP/1.1 200 OK"},
  };
  ASSERT_NO_FATAL_FAILURE(startRecording([&cases](ResponseWriter& writer, Request& request) {
    for (std::size_t i = 0; i < cases.size(); ++i) writer.header().set("X-Case-" + std::to_string(i), cases[i].value);
    writer.write(request.path);
  }));
  Client client = connectTo(port);
  // The second request is sent along so that the end of the first response is checked as well:
  // bytes that split off from a field would be read as the start of the answer to /second.
  ASSERT_TRUE(client.send(get("/first") + get("/second")));
  Response response = must(client.read(), "response");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(response.count("X-Case-" + std::to_string(i)), 1u);
    EXPECT_EQ(response.header.get("X-Case-" + std::to_string(i)), cases[i].sent);
  }
  EXPECT_FALSE(response.header.contains("Injected"));
  // Only the handler's fields, Date and Content-Length.
  EXPECT_EQ(response.header.fields().size(), cases.size() + 2) << response.head;
  EXPECT_EQ(response.body, "/first");
  Response second = must(client.read(), "second response");
  EXPECT_EQ(second.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(second.body, "/second");
}

TEST_F(ServerTest, FlushSwitchesToChunkedFraming) {
  // The empty part is followed by a flush like the others. It must not go out as a chunk of size
  // zero, because that ends a chunked body and the client would see just "first part, ".
  const std::vector<std::string> parts = {"first part, ", "", "second part, ", std::string(70000, 'z'), "last"};
  std::string whole;
  for (const std::string& part : parts) whole += part;
  ASSERT_NO_FATAL_FAILURE(startRecording([&parts](ResponseWriter& writer, Request&) {
    writer.header().set("X-Flushed", "yes");
    for (const std::string& part : parts) {
      writer.write(part);
      writer.flush();
    }
    // No flush follows this text, so it reaches the client only if the end of the handler sends
    // what is still held back before the terminating chunk.
    writer.write(" and after the last flush");
  }));
  whole += " and after the last flush";

  {
    SCOPED_TRACE("HTTP/1.1");
    Client client = connectTo(port);
    ASSERT_TRUE(client.send(get("/stream")));
    Response response = must(client.read(), "chunked response");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header.get("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(response.header.contains("Content-Length"));
    EXPECT_EQ(response.header.get("X-Flushed"), "yes");
    EXPECT_TRUE(response.chunked);
    // How the parts map to chunks is left open. More than one chunk is enough to show that the
    // flushes sent something before the handler was done.
    EXPECT_GE(response.chunks, 2u);
    EXPECT_EQ(response.body, whole);
    // The terminating chunk ends the response; the connection stays usable.
    ASSERT_TRUE(client.send(get("/again")));
    Response again = must(client.read(), "response after the chunked one");
    EXPECT_EQ(again.body, whole);
  }
  {
    SCOPED_TRACE("HTTP/1.0");
    Client client = connectTo(port);
    ASSERT_TRUE(client.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    // HTTP/1.0 has no chunked framing: the close ends the body.
    Response response = must(client.read(), "HTTP/1.0 response");
    EXPECT_FALSE(response.header.contains("Transfer-Encoding"));
    EXPECT_FALSE(response.header.contains("Content-Length"));
    EXPECT_EQ(response.body, whole);
  }
}

// ---------------------------------------------------------------------------
// Keep-alive

TEST_F(ServerTest, ConnectionStaysOpenOrClosesAsTheRequestAsks) {
  struct Case {
    std::string name;
    std::string request;
    bool staysOpen;
    std::string connectionField;  // the response's Connection value, "" for none
  };
  // The rules behind the rows: HTTP/1.1 stays open unless close is named, and HTTP/1.0 closes
  // unless keep-alive is named. The field is a list whose words are compared without regard to
  // case, and close wins over keep-alive. The response names what differs from the version's
  // default, so an HTTP/1.0 close goes unmentioned.
  const std::vector<Case> cases = {
      {"HTTP/1.1 by default", "GET /k HTTP/1.1\r\nHost: t\r\n\r\n", true, ""},
      {"HTTP/1.1 with close", "GET /k HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close"},
      {"HTTP/1.1 with Close in other letters", "GET /k HTTP/1.1\r\nHost: t\r\nConnection: Close\r\n\r\n", false,
       "close"},
      {"HTTP/1.0 by default", "GET /k HTTP/1.0\r\n\r\n", false, ""},
      {"HTTP/1.0 with keep-alive", "GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
      {"HTTP/1.0 with keep-alive and close", "GET /k HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, ""},
      {"HTTP/1.1 with close among other tokens", "GET /k HTTP/1.1\r\nHost: t\r\nConnection: te, close\r\n\r\n",
       false, "close"},
      {"HTTP/1.2 as HTTP/1.1", "GET /k HTTP/1.2\r\nHost: t\r\n\r\n", true, ""},
  };
  ASSERT_NO_FATAL_FAILURE(startRecording(echo));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder counts over all the cases, which share one server, so each case looks at the
    // growth from here.
    std::size_t before = recorder.count();
    Client client = connectTo(port);
    ASSERT_TRUE(client.send(c.request));
    Response response = must(client.read(), "response");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "GET /k");
    if (c.connectionField.empty()) {
      EXPECT_FALSE(response.header.contains("Connection")) << response.head;
    } else {
      EXPECT_TRUE(equalsIgnoringCase(response.header.get("Connection"), c.connectionField)) << response.head;
    }
    // An open connection is proved by using it: the same request goes out again and has to be
    // answered and recorded.
    if (c.staysOpen) {
      ASSERT_TRUE(client.send(c.request));
      Response second = must(client.read(), "second response on the same connection");
      EXPECT_EQ(second.status, 200);
      EXPECT_EQ(recorder.count(), before + 2);
    } else {
      Ending ending = client.awaitClose(2s);
      EXPECT_TRUE(ending.closed) << "the server kept the connection open";
      EXPECT_EQ(ending.bytes, "");
      EXPECT_EQ(recorder.count(), before + 1);
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(startRecording(echo));
  Client client = connectTo(port);
  // The body sits between two heads and is exactly 11 bytes long. If the server took one byte more
  // or fewer, the third request line would start in the wrong place.
  ASSERT_TRUE(client.send(get("/first") + request("POST", "/second", "Content-Length: 11\r\n") + "body-second" +
                          get("/third")));
  for (std::string_view expected : {"GET /first", "POST /second body-second", "GET /third"}) {
    Response response = must(client.read(), "pipelined response");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, expected);
  }
  EXPECT_EQ(recorder.count(), 3u);
}

TEST_F(ServerTest, LaterRequestsOfAKeptAliveConnectionAreServedHoweverTheyArrive) {
  // After the first answer, the next requests come pipelined, in pieces
  // and with a body: each way is served in its turn on the same connection.
  ASSERT_NO_FATAL_FAILURE(startRecording(echo));
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/first")));
  EXPECT_EQ(must(client.read(), "first response").body, "GET /first");
  ASSERT_TRUE(client.send(get("/second") + get("/third")));
  for (std::string_view expected : {"GET /second", "GET /third"}) {
    EXPECT_EQ(must(client.read(), "pipelined response").body, expected);
  }
  // Cut after seven bytes, so the first piece is "GET /fo" and the request line itself arrives in
  // two parts. The pause gives the server time to read the first part on its own.
  std::string fourth = get("/fourth");
  ASSERT_TRUE(client.send(fourth.substr(0, 7)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(fourth.substr(7)));
  EXPECT_EQ(must(client.read(), "response to a head in pieces").body, "GET /fourth");
  ASSERT_TRUE(client.send(request("POST", "/fifth", "Content-Length: 4\r\n") + "body" + get("/sixth")));
  for (std::string_view expected : {"POST /fifth body", "GET /sixth"}) {
    EXPECT_EQ(must(client.read(), "response after a body").body, expected);
  }
  EXPECT_EQ(recorder.count(), 6u);
}

TEST_F(ServerTest, EmptyLinesBeforeARequestAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(startRecording(echo));
  Client client = connectTo(port);
  // Some clients end a body with a line break of their own.
  ASSERT_TRUE(client.send(request("POST", "/first", "Content-Length: 4\r\n") + "body\r\n" + get("/second") +
                          "\r\n\n\r\n" + get("/third")));
  for (std::string_view expected : {"POST /first body", "GET /second", "GET /third"}) {
    Response response = must(client.read(), "response");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, expected);
  }
  // A line break that comes apart, and on its own, before the next request.
  ASSERT_TRUE(client.send("\r"));
  // The pauses let the CR and the LF arrive apart, each while the server waits for the next head.
  // It has to remember the CR between reads, or the line break would count as part of a request
  // line.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send("\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(get("/fourth")));
  EXPECT_EQ(must(client.read(), "response after a split line break").body, "GET /fourth");
  EXPECT_EQ(recorder.count(), 4u);
}

TEST_F(ServerTest, NothingOfARequestOrItsResponseCarriesOverToTheNext) {
  // A connection reuses its storage from one request to the next; what the
  // second request and its answer carry must be theirs alone.
  ASSERT_NO_FATAL_FAILURE(startRecording([](ResponseWriter& writer, Request& request) {
    // Fields that the first response alone may carry, one of them doubled, so that anything left
    // in the reused header storage shows up in the second response.
    if (request.path == "/first") {
      writer.header().set("X-First-Only", "yes");
      writer.header().add("X-Twice", "a");
      writer.header().add("X-Twice", "b");
    }
    writer.header().set("X-Path", request.path);
    echo(writer, request);
  }));
  Client client = connectTo(port);
  // The first request has a query, an extra field of 100 bytes and a body, and the second has none
  // of these. Storage that was not reset would hand them to the second request.
  ASSERT_TRUE(client.send(request("POST", "/first?q=1", "Content-Length: 4\r\nX-Long-Request-Field: " +
                                                            std::string(100, 'v') + "\r\n") +
                          "body" + get("/second")));
  Response first = must(client.read(), "first response");
  Response second = must(client.read(), "second response");
  EXPECT_EQ(first.body, "POST /first body");
  EXPECT_EQ(first.count("X-Twice"), 2u);
  EXPECT_EQ(second.body, "GET /second");
  EXPECT_EQ(second.header.get("X-Path"), "/second");
  EXPECT_EQ(second.count("X-First-Only"), 0u) << second.head;
  EXPECT_EQ(second.count("X-Twice"), 0u) << second.head;
  ASSERT_EQ(recorder.count(), 2u);
  Seen seen = recorder.seen()[1];
  EXPECT_EQ(seen.query, "");
  // Host is the one field that get() sends, so any other would be a leftover.
  ASSERT_EQ(seen.header.fields().size(), 1u);
  EXPECT_EQ(seen.header.fields()[0].name, "Host");
}

// ---------------------------------------------------------------------------
// The server's own answers

const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: test.local\r\n\r\n";

// A request that the server must answer itself, and what the client must get. Several rows hide a
// second request, smuggled, where a reader that chose a different framing would take it for the
// next one. The answer must be followed by a close and no further bytes, which shows that it was
// not read that way.
struct OwnAnswer {
  std::string name;
  std::string bytes;
  int status;
  std::string body;  // the body exactly, or its beginning when bodyPrefix
  bool bodyPrefix;
  bool closes;
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const OwnAnswer& c, std::ostream* out) { *out << c.name; }

class OwnAnswerTest : public ServerTest, public ::testing::WithParamInterface<OwnAnswer> {};

// Each row gets a server and a connection of its own. The handler would echo and record, so a
// recorder count of zero shows that the answer came from the server itself.
TEST_P(OwnAnswerTest, IsSentWithoutCallingTheHandler) {
  const OwnAnswer& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startRecording(echo));
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(c.bytes));
  Response response = must(client.read(), "response");
  EXPECT_EQ(response.status, c.status) << response.head << response.body;
  if (c.bodyPrefix) {
    EXPECT_TRUE(response.body.starts_with(c.body)) << response.body;
  } else {
    EXPECT_EQ(response.body, c.body);
  }
  if (c.closes) {
    Ending ending = client.awaitClose(2s);
    EXPECT_TRUE(ending.closed) << "the server kept the connection open";
    // In particular no answer to a request hidden in the body.
    EXPECT_EQ(ending.bytes, "");
  }
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_FALSE(recorder.sawPath("/smuggled"));
}

const std::string badRequest = "400 Bad Request";
// Compared as the whole body, unlike the text for 400, which is only compared with the beginning.
const std::string unsupportedEncoding = "Unsupported transfer encoding";

// Where lengths conflict, each reading ends elsewhere. In ChunkedWithContentLength the length
// covers the 5 bytes of "0\r\n\r\n" and the hidden request; read as chunked, the body ends after
// those 5 bytes and the hidden request comes next. Both must be refused rather than one chosen.
// The row's name becomes the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Requests, OwnAnswerTest,
    ::testing::Values(
        OwnAnswer{"GarbageRequestLine", "GARBAGE\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"RequestLineWithoutVersion", "GET /\r\nHost: t\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"RequestLineWithExtraWord", "GET / HTTP/1.1 extra\r\nHost: t\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"TwoHostFields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"InvalidPercentEscape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"TruncatedPercentEscape", "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"ControlCharacterInValue", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x01z\r\n\r\n", 400, badRequest, true,
                  true},
        OwnAnswer{"DeleteCharacterInValue", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x7fz\r\n\r\n", 400, badRequest, true,
                  true},
        OwnAnswer{"RelativeTarget", "GET relative HTTP/1.1\r\nHost: t\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"AsteriskForGet", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"AuthorityForm", "CONNECT test.local:443 HTTP/1.1\r\nHost: test.local:443\r\n\r\n", 400, badRequest,
                  true, true},
        OwnAnswer{"AbsoluteTargetWithoutHost", "GET http:///x HTTP/1.1\r\nHost: t\r\n\r\n", 400, badRequest, true,
                  true},
        OwnAnswer{"GzipEncoding",
                  "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 501,
                  unsupportedEncoding, false, true},
        OwnAnswer{"GzipThenChunked",
                  "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, 501,
                  unsupportedEncoding, false, true},
        OwnAnswer{"ChunkedWithContentLength",
                  "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(5 + smuggled.size()) +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
                  400, badRequest, true, true},
        OwnAnswer{"ContentLengthWithChunked",
                  "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
                      smuggled,
                  400, badRequest, true, true},
        OwnAnswer{"TwoEqualContentLengths",
                  "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(smuggled.size()) +
                      "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
                  400, badRequest, true, true},
        OwnAnswer{"TwoDifferentContentLengths",
                  "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nContent-Length: " +
                      std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
                  400, badRequest, true, true},
        OwnAnswer{"ContentLengthList", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1,1\r\n\r\nx" + smuggled, 400,
                  badRequest, true, true},
        OwnAnswer{"ChunkedOnHttp10",
                  "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      [] {
                        // A chunk's size is written in hexadecimal without a prefix: the 44 bytes
                        // of smuggled give "2c".
                        char size[16];
                        std::snprintf(size, sizeof size, "%zx", smuggled.size());
                        return std::string(size);
                      }() +
                      "\r\n" + smuggled + "\r\n0\r\n\r\n",
                  400, badRequest, true, true},
        OwnAnswer{"HostWithBlank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"HostWithUser", "GET / HTTP/1.1\r\nHost: user@h\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"HostWithQuote", "GET / HTTP/1.1\r\nHost: h\" from 1.2.3.4\r\n\r\n", 400, badRequest, true,
                  true},
        OwnAnswer{"HostOnHttp10", "GET / HTTP/1.0\r\nHost: a\"b\r\n\r\n", 400, badRequest, true, true},
        OwnAnswer{"AbsoluteTargetWithUser", "GET http://user@h/x HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequest, true,
                  true},
        OwnAnswer{"AbsoluteTargetWithBadPort", "GET http://h:8o/x HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequest,
                  true, true},
        OwnAnswer{"Http09", "GET / HTTP/0.9\r\nHost: t\r\n\r\n", 400, badRequest, true, true},
        // Later major versions are told apart from heads that cannot be read.
        OwnAnswer{"Http20", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, "505 HTTP Version Not Supported", false, true},
        OwnAnswer{"Http30AfterAnEmptyLine", "\r\nGET / HTTP/3.0\r\nHost: t\r\n\r\n", 505,
                  "505 HTTP Version Not Supported", false, true},
        OwnAnswer{"Http12WithoutHost", "GET / HTTP/1.2\r\n\r\n", 400, badRequest, true, true}),
    [](const ::testing::TestParamInfo<OwnAnswer>& info) { return info.param.name; });

// A head of exactly size bytes, counting the request line and the blank
// line, filled with X-Fill-<n> fields of at most fillFieldValue bytes each.
constexpr std::size_t fillFieldValue = 60000;

// The head together with the number of filler bytes in it, so a test can compare what was sent
// with what the handler received.
struct FilledHead {
  std::string bytes;
  std::size_t fill = 0;  // bytes in all X-Fill-<n> values
};

// For headLimit, 1052672 bytes, the two lines at the top and the blank line take 39, which leaves
// 1052633. Seventeen fields with full values follow, and an eighteenth takes the remaining 32409
// bytes. size must leave room for the opening lines and at least one whole field, since the
// arithmetic is unsigned.
FilledHead headOfSize(std::size_t size) {
  FilledHead head;
  head.bytes = "GET /big HTTP/1.1\r\nHost: test.local\r\n";
  std::size_t remaining = size - head.bytes.size() - 2;
  for (int n = 0; remaining > 0; ++n) {
    std::string name = "X-Fill-" + std::to_string(n);
    // The last field must be able to hold its own name and line end. With 60005 bytes left after
    // this overhead, a full value would leave 5, too few for another field; the value is cut to
    // 59905 instead, and the next field gets 100 bytes.
    std::size_t overhead = name.size() + 4;  // ": " and CRLF
    // Leave the last field enough room for a value of its own.
    std::size_t value = remaining - overhead <= fillFieldValue ? remaining - overhead
                                                                : std::min(fillFieldValue, remaining - overhead - 100);
    head.bytes += name + ": " + std::string(value, 'f') + "\r\n";
    head.fill += value;
    remaining -= overhead + value;
  }
  head.bytes += "\r\n";
  return head;
}

// Adds up the values, so a filler field that was lost, doubled or cut short changes the total.
std::size_t fillSeen(const Header& header) {
  std::size_t total = 0;
  for (const auto& field : header.fields()) {
    if (field.name.starts_with("X-Fill-")) total += field.value.size();
  }
  return total;
}

TEST_F(ServerTest, HeadLimitIsEnforcedOnTheWholeHead) {
  struct Case {
    std::size_t size;
    bool served;
  };
  // The limit itself is still allowed: a head of headLimit bytes is served and one byte more is
  // refused. The larger sizes show that the refusal also reaches a client that has much more to
  // send.
  const std::vector<Case> cases = {
      {headLimit - 1, true},
      {headLimit, true},
      {headLimit + 1, false},
      {headLimit + 4096, false},
      {headLimit + 200000, false},
  };
  ASSERT_NO_FATAL_FAILURE(startRecording(echo));
  for (const Case& c : cases) {
    SCOPED_TRACE("head of " + std::to_string(c.size) + " bytes, limit " + std::to_string(headLimit));
    std::size_t before = recorder.count();
    Client client = connectTo(port);
    FilledHead head = headOfSize(c.size);
    ASSERT_EQ(head.bytes.size(), c.size);
    // The server may stop reading and close before a refused head is all sent.
    bool sent = client.send(head.bytes);
    // Read whether or not send() succeeded, since a refusal may arrive while the client is still
    // sending.
    Response response = must(client.read(), "response");
    if (c.served) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(response.status, 200);
      // Has to stop the test on failure, because the next line takes the last entry of the list.
      ASSERT_EQ(recorder.count(), before + 1);
      EXPECT_EQ(fillSeen(recorder.seen().back().header), head.fill);
    } else {
      EXPECT_EQ(response.status, 431);
      EXPECT_EQ(response.body, "431 Request Header Fields Too Large");
      Ending ending = client.awaitClose(2s);
      EXPECT_TRUE(ending.closed) << "the server kept the connection open";
      EXPECT_EQ(recorder.count(), before);
    }
  }
}

// Unfinished heads share one bound on the memory their buffers hold: a head
// that would pass it is refused as too large while the others stall, and
// the same head is served once they are done.
TEST_F(ServerTest, UnfinishedHeadsShareABoundOnTheirMemory) {
  Settings settings = settingsFor(recording(echo));
  // Room for one head near the limit, whose buffer grows to its most, and
  // little more.
  settings.headMemoryLimit = 1200 * 1000;
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  // Without the blank line at the end, the head stays unfinished and its buffer stays in use. It
  // is 1000036 bytes long, so one fits into the bound of 1200000 and two at the same time do not.
  const std::string start = "GET /big HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(1000 * 1000, 'f');
  const std::string end = "\r\n\r\n";

  Client stalling = connectTo(port);
  ASSERT_TRUE(stalling.send(start));
  // Long enough for the server to have read all of it.
  std::this_thread::sleep_for(1s);
  Client refused = connectTo(port);
  refused.send(start);  // the server may close before it has all of it
  Response refusal = must(refused.read(), "answer to the head past the bound");
  EXPECT_EQ(refusal.status, 431);
  EXPECT_EQ(refusal.body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(refused.awaitClose(2s).closed) << "the server kept the refused connection open";

  // The head that stalled within the bound is served when it comes whole.
  ASSERT_TRUE(stalling.send(end));
  EXPECT_EQ(must(stalling.read(), "answer to the stalled head").status, 200);
  // Its memory is free again: the same head is served now.
  Client later = connectTo(port);
  ASSERT_TRUE(later.send(start + end));
  EXPECT_EQ(must(later.read(), "answer to the later head").status, 200);
  // The stalled head and the later one. The refused head must not have reached the handler.
  EXPECT_EQ(recorder.count(), 2u);
}

// One long field is no different from many short ones: the head limit is
// the only limit. Run in a child process, since a server that fails here
// may take the whole process with it.
TEST(ServerDeathTest, LongFieldValueUnderTheHeadLimitIsServed) {
#if VANTOREL_TESTS_EMULATED
  // A user-mode emulator cannot run the test binary again in a new process,
  // which is how the threadsafe style starts its child: fork alone here.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  const std::size_t length = 70000;
  // The block runs in the child, and the parent judges nothing but the exit code. status stays 0
  // unless the server binds, the client connects and a response is read, so a failure on the way
  // ends in exit code 1 just as a wrong value does.
  EXPECT_EXIT(
      {
        std::atomic<std::size_t> seen{0};
        int status = 0;
        {
          Serving serving(Settings{.address = ":0",
                                   .handler = [&seen](ResponseWriter& writer, Request& request) {
                                     // Written on a server thread and read by the child's main
                                     // thread, hence the atomic. It is declared outside the block
                                     // that holds the server, so it outlives the handler.
                                     seen = request.header.get("X-Long").size();
                                     writer.write("long");
                                   },
                                   .threads = 2});
          unsigned short port = serving.awaitPort(3s);
          auto client = Client::connect(port);
          if (port != 0 && client && client->send(get("/long", "X-Long: " + std::string(length, 'l') + "\r\n"))) {
            auto response = client->read();
            if (response) status = response->status;
          }
        }
        std::fprintf(stderr, "status %d, value of %zu bytes\n", status, seen.load());
        std::fflush(stderr);
        std::_Exit(status == 200 && seen == length ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ServerTest, OptionsAsteriskIsAnsweredByTheServer) {
  ASSERT_NO_FATAL_FAILURE(startRecording(echo));
  Client client = connectTo(port);
  // Sent together with an ordinary request: unlike the refusals above, this answer of the server's
  // own has to leave the connection open for the next one.
  ASSERT_TRUE(client.send(request("OPTIONS", "*") + get("/after")));
  Response options = must(client.read(), "OPTIONS response");
  EXPECT_EQ(options.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(options.header.get("Content-Length"), "0");
  EXPECT_EQ(options.body, "");
  // Nothing between the two answers: the OPTIONS one has no body.
  Response after = must(client.read(), "response after OPTIONS");
  EXPECT_EQ(after.body, "GET /after");
  auto seen = recorder.seen();
  // OPTIONS * must not appear here; the one recorded request is /after.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/after");
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(ServerTest, RequestBodiesReachTheHandlerThatReadsThem) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string body;
  };
  const std::string longBody(100000, 'L');
  // The third chunk of "chunked" is E, or 14, bytes long and contains a blank line, which is data
  // and must not be taken for the end of the body. An extension after a chunk's size and a trailer
  // after the last chunk must not show up in what the handler reads.
  const std::vector<Case> cases = {
      {"Content-Length", request("POST", "/b", "Content-Length: 13\r\n") + "hello, length", "hello, length"},
      {"chunked",
       request("POST", "/b", "Transfer-Encoding: chunked\r\n") + "4\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n",
       "Wikipedia in\r\n\r\nchunks."},
      {"chunked with extension and trailer",
       request("POST", "/b", "Transfer-Encoding: chunked\r\n") + "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
       "abc"},
      {"empty Content-Length", request("POST", "/b", "Content-Length: 0\r\n"), ""},
      {"longer than the limit on what is dropped",
       request("POST", "/b", "Content-Length: " + std::to_string(longBody.size()) + "\r\n") + longBody, longBody},
  };
  // Pieces smaller than a chunk, of one byte, and larger than the body.
  for (std::size_t pieceSize : {std::size_t{3}, std::size_t{1}, std::size_t{200000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    // Ends the server of the previous round first, so that no handler with the old piece size is
    // left.
    serving.reset();
    ASSERT_NO_FATAL_FAILURE(startRecording([pieceSize](ResponseWriter& writer, Request& request) {
      writer.write(readInPieces(request, pieceSize));
    }));
    // All the cases share this connection, so a body that was not read to its exact end would
    // spoil the request after it.
    Client client = connectTo(port);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(client.send(c.bytes));
      Response response = must(client.read(), "response");
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, c.body);
      // The handler read each body to its end, so the server has no reason to announce a close.
      EXPECT_FALSE(response.header.contains("Connection")) << response.head;
    }
  }
}

TEST_F(ServerTest, TheHandlerRunsBeforeTheBodyArrives) {
  Signal handled;
  ASSERT_NO_FATAL_FAILURE(startRecording([&handled](ResponseWriter& writer, Request&) {
    handled.raise();
    writer.write("answered");
  }));
  Client client = connectTo(port);
  // Three of ten bytes: the handler does not read the body, so nothing
  // waits for the rest.
  ASSERT_TRUE(client.send(request("POST", "/early", "Content-Length: 10\r\n") + "abc"));
  // Awaited before the rest of the body is sent. A server that gathered the whole body first would
  // still be waiting for seven bytes here.
  EXPECT_TRUE(handled.await(2s)) << "the handler waited for the body";
  Response response = must(client.read(), "response before the rest of the body");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "answered");
  EXPECT_FALSE(response.header.contains("Connection")) << response.head;
  // The rest comes later and is dropped; the connection goes on.
  ASSERT_TRUE(client.send("defghij" + get("/next")));
  // The answer to /next shows that exactly the seven missing bytes were dropped: with one more or
  // one fewer, the request line would not begin with GET.
  Response next = must(client.read(), "the next request's response");
  EXPECT_EQ(next.body, "answered");
  EXPECT_EQ(recorder.count(), 2u);
  EXPECT_EQ(recorder.seen()[1].rawPath, "/next");
}

TEST_F(ServerTest, AnUnreadBodyIsDroppedUpToALimitOrTheConnectionCloses) {
  // Builds a chunked body of size data bytes in chunks of at most 8192, each with an extension,
  // and a trailer at the end. 1000 bytes give a single chunk under "3e8;ext=1"; unreadBodyLimit +
  // 8192 bytes give 33 chunks of 2000 in hexadecimal.
  auto chunked = [](std::size_t size) {
    std::string body;
    for (std::size_t left = size; left > 0;) {
      std::size_t chunk = std::min<std::size_t>(left, 8192);
      char line[32];
      std::snprintf(line, sizeof line, "%zx;ext=1\r\n", chunk);
      body += line + std::string(chunk, 'c') + "\r\n";
      left -= chunk;
    }
    return body + "0\r\nX-Trailer: t\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool staysOpen;
    bool saysClose;  // the response carries "Connection: close"
  };
  // The limit is inclusive: 262144 unread bytes are dropped and the connection goes on, and one
  // more closes it. A Content-Length shows this before the response is written, so the response
  // can say close. The fault in a chunked body appears only while it is being dropped, after the
  // response has gone out without that field.
  const std::vector<Case> cases = {
      {"Content-Length at the limit",
       request("POST", "/u", "Content-Length: " + std::to_string(unreadBodyLimit) + "\r\n") +
           std::string(unreadBodyLimit, 'b'),
       true, false},
      {"Content-Length above the limit",
       request("POST", "/u", "Content-Length: " + std::to_string(unreadBodyLimit + 1) + "\r\n") +
           std::string(unreadBodyLimit + 1, 'b'),
       false, true},
      {"small chunked body", request("POST", "/u", "Transfer-Encoding: chunked\r\n") + chunked(1000), true, false},
      // How long a chunked body is shows only while it is dropped.
      {"chunked body above the limit",
       request("POST", "/u", "Transfer-Encoding: chunked\r\n") + chunked(unreadBodyLimit + 8192), false, false},
      {"malformed chunk size", request("POST", "/u", "Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n0\r\n\r\n",
       false, false},
      {"chunk size line without end",
       request("POST", "/u", "Transfer-Encoding: chunked\r\n") + "5;" + std::string(100000, 'e'), false, false},
  };
  ASSERT_NO_FATAL_FAILURE(startRecording([](ResponseWriter& writer, Request&) { writer.write("unread"); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = recorder.count();
    Client client = connectTo(port);
    // The response may come before all is sent: send from another thread.
    std::thread sender([&client, bytes = c.bytes + get("/after")] { client.send(bytes, 3s); });
    Response response = must(client.read(), "response");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "unread");
    // get() gives an empty string for a field that is missing, so this also checks that no
    // Connection field is sent where none is expected.
    EXPECT_EQ(response.header.get("Connection"), c.saysClose ? "close" : "") << response.head;
    if (c.staysOpen) {
      Response after = must(client.read(), "response to the request after the body");
      EXPECT_EQ(after.status, 200);
      EXPECT_EQ(recorder.count(), before + 2);
    } else {
      Ending ending = client.awaitClose(3s);
      EXPECT_TRUE(ending.closed) << "the connection stayed open";
      // The request after the body was sent in every case. If the server lost track of where the
      // body ended, an answer to it might follow.
      EXPECT_EQ(ending.bytes.find("HTTP/1.1"), std::string::npos) << "the request after the body was answered";
      EXPECT_EQ(recorder.count(), before + 1);
    }
    sender.join();
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredAtTheFirstReadOnly) {
  ASSERT_NO_FATAL_FAILURE(startRecording([](ResponseWriter& writer, Request& request) {
    if (request.path == "/refuse") {
      // Answers without touching the body, so no read ever prompts the interim response.
      writer.writeHeader(401);
      return;
    }
    echo(writer, request);
  }));
  {
    SCOPED_TRACE("a handler that reads the body");
    Client client = connectTo(port);
    ASSERT_TRUE(client.send(request("PUT", "/upload", "Content-Length: 7\r\nExpect: 100-continue\r\n")));
    Response interim = must(client.read(), "interim response");
    EXPECT_EQ(interim.statusLine, "HTTP/1.1 100 Continue");
    // The handler records the request before it reads. A count of one when the interim response
    // arrives therefore shows that the handler had already been called.
    EXPECT_EQ(recorder.count(), 1u) << "the interim answer came before the handler asked for the body";
    ASSERT_TRUE(client.send("payload"));
    Response final = must(client.read(), "final response");
    EXPECT_EQ(final.status, 200);
    EXPECT_EQ(final.body, "PUT /upload payload");
  }
  {
    SCOPED_TRACE("a handler that refuses without reading");
    Client client = connectTo(port);
    ASSERT_TRUE(client.send(request("PUT", "/refuse", "Content-Length: 7\r\nExpect: 100-continue\r\n")));
    Response final = must(client.read(), "final response");
    EXPECT_EQ(final.status, 401);
    // The client may never send the body it was not asked for.
    EXPECT_EQ(final.header.get("Connection"), "close") << final.head;
    Ending ending = client.awaitClose(3s);
    EXPECT_TRUE(ending.closed);
    EXPECT_EQ(ending.bytes, "") << "something followed the final response";
  }
}

TEST_F(ServerTest, ABodyThatFailsToArriveEndsItsReadAndTheConnection) {
  Settings settings = settingsFor(recording([](ResponseWriter& writer, Request& request) {
    // The handler writes what it could read together with the error, so the response shows both
    // the bytes and the reason why they stopped.
    writer.write(readInPieces(request, 4096));
  }));
  // Bounds the wait for the seven bytes that never come in the first case. The second case fails
  // on its content and does not need the time-out.
  settings.readTimeout = 500ms;
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  struct Case {
    std::string name;
    std::string bytes;
    std::string body;  // what the handler wrote: what it read, then its error
  };
  // In both cases the three bytes that did arrive are delivered before the error. A failed body
  // does not take the answer away: the handler still responds with 200, but the connection cannot
  // go on, since the start of a next request is unknown.
  const std::vector<Case> cases = {
      {"short Content-Length body", request("POST", "/s", "Content-Length: 10\r\n") + "abc",
       "abc<request body: read time-out>"},
      {"malformed chunk size", request("POST", "/s", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\nzz\r\n",
       "abc<request body: bad chunk>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = connectTo(port);
    ASSERT_TRUE(client.send(c.bytes));
    Response response = must(client.read(), "response");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header.get("Connection"), "close") << response.head;
    EXPECT_TRUE(client.awaitClose(3s).closed);
  }
}

// ---------------------------------------------------------------------------
// What the handler sees

TEST_F(ServerTest, RequestFieldsAreThoseSent) {
  struct Case {
    std::string bytes;
    std::string method, target, path, rawPath, query, proto, host;
  };
  // The expected values show the rules. path is decoded and rawPath is not, so /p%2Fq/%41 gives
  // /p/q/A. The first question mark starts the query and later ones belong to it. The method keeps
  // its letters as sent. The host of an absolute target takes the place of the Host field.
  const std::vector<Case> cases = {
      {"GET /a%20b?x=1 HTTP/1.1\r\nHost: example.test\r\n\r\n", "GET", "/a%20b?x=1", "/a b", "/a%20b", "x=1",
       "HTTP/1.1", "example.test"},
      {"purge /p%2Fq/%41?a=%20&b HTTP/1.1\r\nHost: h:8080\r\n\r\n", "purge", "/p%2Fq/%41?a=%20&b", "/p/q/A",
       "/p%2Fq/%41", "a=%20&b", "HTTP/1.1", "h:8080"},
      {"GET /q?first?second HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/q?first?second", "/q", "/q", "first?second",
       "HTTP/1.1", "h"},
      {"GET /empty-query? HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/empty-query?", "/empty-query", "/empty-query", "",
       "HTTP/1.1", "h"},
      {"GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/old", "/old", "/old", "", "HTTP/1.0", ""},
      {"GET http://origin.test:81/abs/p%2e?k=v HTTP/1.1\r\nHost: other.test\r\n\r\n", "GET",
       "http://origin.test:81/abs/p%2e?k=v", "/abs/p.", "/abs/p%2e", "k=v", "HTTP/1.1", "origin.test:81"},
      {"GET /v6 HTTP/1.1\r\nHost: [2001:db8::7]:8080\r\n\r\n", "GET", "/v6", "/v6", "/v6", "", "HTTP/1.1",
       "[2001:db8::7]:8080"},
      {"GET /empty-host HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/empty-host", "/empty-host", "/empty-host", "",
       "HTTP/1.1", ""},
      // A later minor version is served as HTTP/1.1 and shown as sent.
      {"GET /later HTTP/1.2\r\nHost: h\r\n\r\n", "GET", "/later", "/later", "/later", "", "HTTP/1.2", "h"},
  };
  ASSERT_NO_FATAL_FAILURE(startRecording());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::size_t before = recorder.count();
    Client client = connectTo(port);
    ASSERT_TRUE(client.send(c.bytes));
    Response response = must(client.read(), "response");
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(recorder.count(), before + 1);
    Seen seen = recorder.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.rawPath, c.rawPath);
    EXPECT_EQ(seen.query, c.query);
    EXPECT_EQ(seen.proto, c.proto);
    EXPECT_EQ(seen.protoMajor, 1);
    // The last character of the version is its minor number: "HTTP/1.2" gives 2. This works for
    // minor versions of one digit.
    EXPECT_EQ(seen.protoMinor, c.proto.back() - '0');
    EXPECT_EQ(seen.host, c.host);
  }
}

TEST_F(ServerTest, HeaderLookupIgnoresCaseAndTheFirstValueWins) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/h", "X-Multi: first\r\nx-multi: second\r\nCONTENT-TYPE: text/plain\r\n")));
  must(client.read(), "response");
  ASSERT_EQ(recorder.count(), 1u);
  const Header header = recorder.seen()[0].header;
  for (std::string_view name : {"X-Multi", "x-multi", "X-MULTI"}) EXPECT_EQ(header.get(name), "first") << name;
  EXPECT_EQ(header.get("Content-Type"), "text/plain");
  EXPECT_EQ(header.get("host"), "test.local");
  EXPECT_FALSE(header.contains("X-Absent"));
  std::vector<std::string> multi;
  for (const auto& field : header.fields()) {
    if (equalsIgnoringCase(field.name, "x-multi")) multi.push_back(field.value);
  }
  // Lookup returns the first of two equal names, but both stay in the list, in the order in which
  // they were sent.
  EXPECT_EQ(multi, (std::vector<std::string>{"first", "second"}));
}

// Creating an IPv6 socket can work on a machine that has no IPv6 loopback address, so the address
// is bound as well. The port is left at zero, which lets the system pick one, so a port in use
// cannot make the answer wrong.
bool loopbackV6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_F(ServerTest, RemoteAddressOfAnIpv4ClientIsPlainIpv4) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  // Two connections, so that the port compared is not a coincidence.
  for (int i = 0; i < 2; ++i) {
    // Compared with the port that this client's own socket has, so the address must be that of
    // this connection and not of the earlier one.
    Client client = connectTo(port);
    ASSERT_TRUE(client.send(get("/who")));
    must(client.read(), "response");
    ASSERT_EQ(recorder.count(), static_cast<std::size_t>(i + 1));
    // The listener takes IPv4 on an IPv6 socket where it can; the mapped
    // form must not leak out.
    EXPECT_EQ(recorder.seen().back().remoteAddress, "127.0.0.1:" + std::to_string(client.localPort()));
  }
}

TEST_F(ServerTest, RemoteAddressOfAnIpv6ClientIsBracketed) {
  if (!loopbackV6Available()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  ASSERT_NO_FATAL_FAILURE(startRecording());
  Client client = connectTo(port, Family::v6);
  ASSERT_TRUE(client.send(get("/who")));
  must(client.read(), "response");
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.seen().back().remoteAddress, "[::1]:" + std::to_string(client.localPort()));
}

// ---------------------------------------------------------------------------
// Handler failures

TEST_F(ServerTest, FailingHandlerClosesTheConnectionWithoutAnAnswer) {
  struct Case {
    std::string path;
    bool logged;
  };
  const std::vector<Case> cases = {{"/throw", true}, {"/abort", false}};
  const std::string marker = "handler failure 7f3a";
  ASSERT_NO_FATAL_FAILURE(startRecording([&marker](ResponseWriter& writer, Request& request) {
    if (request.path == "/ok") {
      writer.write("fine");
      return;
    }
    // Field and body are written before the exception, and nothing is flushed. The server must
    // still hold them at that point, or the client would receive part of a failed response.
    writer.header().set("X-Partial", "yes");
    writer.write("partial body");
    if (request.path == "/throw") throw std::runtime_error(marker);
    // Ends the response on purpose, so unlike the exception above it must not leave a line in the
    // log.
    throw AbortResponse{};
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Client client = connectTo(port);
    ::testing::internal::CaptureStderr();
    // The result is kept and checked only after the capture has ended. Leaving the test in between
    // would keep standard error captured for the tests that follow.
    bool sent = client.send(get(c.path));
    // The server writes its log line before it closes the connection.
    Ending ending = client.awaitClose(3s);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(ending.closed) << "the connection stayed open";
    EXPECT_EQ(ending.bytes, "") << "a failed response must send nothing";
    if (c.logged) {
      // Exactly one line: the failure is neither split over several lines nor reported twice.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_NE(log.find(marker), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
  // The server goes on serving.
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/ok")));
  EXPECT_EQ(must(client.read(), "response").body, "fine");
}

// ---------------------------------------------------------------------------
// Time-outs

constexpr Milliseconds limit = 300ms;
// Far more than any scheduling delay, yet far less than "never".
constexpr Milliseconds margin = 1200ms;

// With atLeast at 300 ms and the margin of 1200, closes from 300 to 1499 ms pass. start must be
// taken before the step that sets the server's clock going; otherwise a close on time could look
// too early. The ASSERT leaves this function alone, and the caller carries on.
void expectClosedWithin(const Ending& ending, Clock::time_point start, Milliseconds atLeast) {
  ASSERT_TRUE(ending.closed) << "still open after " << millis(ending.at - start) << " ms";
  EXPECT_GE(millis(ending.at - start), atLeast.count());
  EXPECT_LT(millis(ending.at - start), (atLeast + margin).count());
}

TEST_F(ServerTest, ReadTimeoutCutsAPartialHead) {
  Settings settings = settingsFor(recording());
  settings.readTimeout = limit;
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  Clock::time_point start = Clock::now();
  Client client = connectTo(port);
  ASSERT_TRUE(client.send("GET /partial HTTP/1.1\r\nHo"));
  // Waits 2500 ms, a second longer than the latest close that passes, so a close that comes late
  // is reported with its time instead of as no close.
  Ending ending = client.awaitClose(limit + margin + 1s);
  expectClosedWithin(ending, start, limit);
  EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(ServerTest, ReadTimeoutClosesAConnectionThatSendsNothing) {
  Settings settings = settingsFor(recording());
  settings.readTimeout = limit;
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  Clock::time_point start = Clock::now();
  Client client = connectTo(port);
  // Not one byte is sent, so the time-out has to run from the start of the connection and not from
  // the first byte of a head.
  Ending ending = client.awaitClose(limit + margin + 1s);
  expectClosedWithin(ending, start, limit);
  EXPECT_EQ(ending.bytes, "");
  EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(ServerTest, ReadTimeoutIsNotExtendedByATrickle) {
  const Milliseconds readLimit = 400ms;
  Settings settings = settingsFor(recording());
  settings.readTimeout = readLimit;
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  // Forty bytes at one per 100 ms would take four seconds.
  std::string head = "GET /trickle HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\n";
  Clock::time_point start = Clock::now();
  Client client = connectTo(port);
  Ending ending;
  // awaitClose() doubles as the pause of 100 ms between bytes. A limit that started again with
  // each byte would never reach 400 ms this way; one that covers the whole head cuts it after
  // about four bytes. A failed send is ignored, because the close is what counts, and the loop
  // gives up after 2600 ms.
  for (char byte : head) {
    client.send(std::string_view(&byte, 1), 200ms);
    ending = client.awaitClose(100ms);
    if (ending.closed || Clock::now() - start > readLimit + margin + 1s) break;
  }
  expectClosedWithin(ending, start, readLimit);
  EXPECT_EQ(recorder.count(), 0u);
}

// Sends one request on a new connection, reads its response, and reports
// when the server then closed the idle connection, measured from the send.
struct IdleOutcome {
  Clock::time_point sent;
  Ending ending;
};

// Throws instead of asserting because it returns a value. Callers pass a wait well above the limit
// they expect.
IdleOutcome idleAfterOneRequest(unsigned short port, Milliseconds wait) {
  Client client = connectTo(port);
  IdleOutcome outcome;
  // Taken before the send, so the measured time includes the exchange itself and cannot come out
  // shorter than the idle limit.
  outcome.sent = Clock::now();
  if (!client.send(get("/idle"))) throw std::runtime_error("send failed");
  Response response = must(client.read(), "response");
  if (response.status != 200) throw std::runtime_error("status " + std::to_string(response.status));
  outcome.ending = client.awaitClose(wait);
  return outcome;
}

TEST_F(ServerTest, IdleTimeoutClosesAnIdleKeepAliveConnection) {
  Settings settings = settingsFor(recording());
  // The read time-out stays at zero, that is unlimited, so the close can only come from the idle
  // limit.
  settings.idleTimeout = limit;
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  IdleOutcome outcome = idleAfterOneRequest(port, limit + margin + 1s);
  expectClosedWithin(outcome.ending, outcome.sent, limit);
  EXPECT_EQ(outcome.ending.bytes, "");
}

TEST_F(ServerTest, ReadTimeoutCutsAPartialHeadAfterALongerIdleWait) {
  // The idle limit, far later than the read limit, is the deadline in force
  // when the next head begins; that head must still be cut at the read limit.
  Settings settings = settingsFor(recording());
  settings.readTimeout = limit;
  settings.idleTimeout = 4s;
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/first")));
  EXPECT_EQ(must(client.read(), "first response").status, 200);
  // 600 ms of silence are twice the read limit. An open connection shows that the idle limit alone
  // is in force between requests.
  Ending idle = client.awaitClose(limit * 2);
  ASSERT_FALSE(idle.closed) << "closed at the read limit while idle";
  // The clock starts again here, as the partial head begins; the idle time before it must not
  // count.
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(client.send("GET /partial HTTP/1.1\r\nHo"));
  Ending ending = client.awaitClose(limit + margin + 1s);
  expectClosedWithin(ending, start, limit);
  EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(ServerTest, IdleTimeoutOfZeroFallsBackToTheReadTimeout) {
  Settings settings = settingsFor(recording());
  settings.readTimeout = limit;
  // Zero is the value that hands over to the read time-out; a negative one, in the next test,
  // switches the limit off instead.
  settings.idleTimeout = duration::Duration::zero();
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  IdleOutcome outcome = idleAfterOneRequest(port, limit + margin + 1s);
  expectClosedWithin(outcome.ending, outcome.sent, limit);
}

TEST_F(ServerTest, NegativeIdleTimeoutMeansNoIdleLimit) {
  Settings settings = settingsFor(recording());
  settings.readTimeout = limit;
  settings.idleTimeout = -1ns;
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/first")));
  must(client.read(), "first response");
  // Waits 1200 ms, four times the read limit, which would have closed the connection if a negative
  // value fell back to it as zero does.
  Ending ending = client.awaitClose(limit * 4);
  EXPECT_FALSE(ending.closed) << "closed while idle although idle connections have no limit";
  ASSERT_TRUE(client.send(get("/second")));
  EXPECT_EQ(must(client.read(), "second response").status, 200);
}

TEST_F(ServerTest, ZeroTimeoutsLeaveIdleConnectionsOpen) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  Client fresh = connectTo(port);
  Client used = connectTo(port);
  ASSERT_TRUE(used.send(get("/used")));
  must(used.read(), "first response");
  // Watch both at once; each wait is part of the same 1.5 s.
  Clock::time_point until = Clock::now() + 1500ms;
  Ending usedEnding = used.awaitClose(750ms);
  Ending freshEnding = fresh.awaitClose(std::chrono::duration_cast<Milliseconds>(until - Clock::now()));
  EXPECT_FALSE(usedEnding.closed) << "an idle keep-alive connection was closed";
  EXPECT_FALSE(freshEnding.closed) << "a connection that sent nothing yet was closed";
  // A connection that merely looks open is not enough: each must still be served, the one that had
  // sent nothing included.
  for (Client* client : {&fresh, &used}) {
    ASSERT_TRUE(client->send(get("/later")));
    EXPECT_EQ(must(client->read(), "later response").status, 200);
  }
}

// The largest and smallest durations a configuration can hold, and the
// extremes beyond: a large limit is far off, never in the past, and one of
// zero or less is none. Each connection sends a head in two parts, waits
// while idle, and sends another request; every one is answered.
TEST_F(ServerTest, ExtremeTimeoutsServeRequestsNormally) {
  using duration::Duration;
  constexpr Duration largest = Duration::max();                   // 2562047h47m16.854775807s
  constexpr Duration largestWhole = 9'223'372'036'000'000'000ns;  // 2562047h47m16s
  constexpr Duration far = std::chrono::hours(2'000'000);          // within the clock's range from now
  // One above the lowest value. Negating the lowest itself would overflow, since the negative
  // range reaches one further than the positive one.
  constexpr Duration smallest = -Duration::max();
  constexpr Duration lowest = Duration::min();
  struct Case {
    std::string name;
    Duration read;
    Duration write;
    Duration idle;
  };
  const std::vector<Case> cases = {
      {"largest", largest, largest, largest},
      {"largest in whole seconds", largestWhole, largestWhole, largestWhole},
      {"far off", far, far, far},
      {"largest read time-out standing in for an idle one of zero", largest, largest, Duration::zero()},
      {"smallest", smallest, smallest, smallest},
      {"lowest count", lowest, lowest, lowest},
      {"largest beside smallest", largest, lowest, smallest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = settingsFor(recording(echo));
    settings.readTimeout = c.read;
    settings.writeTimeout = c.write;
    settings.idleTimeout = c.idle;
    ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
    Client client = connectTo(port);
    ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHo"));
    // A deadline that wrapped round to the past would strike at once, so a short wait in the
    // middle of the head brings it to light. The later wait does the same for the idle limit.
    EXPECT_FALSE(client.awaitClose(200ms).closed) << "cut while reading the head";
    ASSERT_TRUE(client.send("st: test.local\r\n\r\n"));
    auto first = client.read();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "GET /first");
    EXPECT_FALSE(client.awaitClose(200ms).closed) << "closed while idle";
    ASSERT_TRUE(client.send(get("/second")));
    auto second = client.read();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->body, "GET /second");
  }
}

TEST_F(ServerTest, WriteTimeoutCountsFromTheEndOfTheHead) {
  struct Case {
    std::string name;
    Milliseconds pauseBeforeRequest;
    Milliseconds handlerSleep;
    bool answered;
  };
  // In the first case the handler sleeps 700 ms against a limit of 300, and nothing may be sent.
  // In the second the client is silent for 500 ms, already longer than the limit, but the handler
  // then takes 50; it is answered because the time runs from the end of the head and not from the
  // connection's start.
  const std::vector<Case> cases = {
      {"handler past the limit", 0ms, limit + 400ms, false},
      {"slow client, quick handler", limit + 200ms, 50ms, true},
  };
  Settings settings = settingsFor(recording([](ResponseWriter& writer, Request& request) {
    // The query carries the sleep in milliseconds: /sleep?700 sleeps for 700.
    std::this_thread::sleep_for(Milliseconds(std::stoi(request.query)));
    writer.write("late answer");
  }));
  settings.writeTimeout = limit;
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = connectTo(port);
    std::this_thread::sleep_for(c.pauseBeforeRequest);
    ASSERT_TRUE(client.send(get("/sleep?" + std::to_string(c.handlerSleep.count()))));
    if (c.answered) {
      Response response = must(client.read(), "response");
      EXPECT_EQ(response.body, "late answer");
    } else {
      Ending ending = client.awaitClose(c.handlerSleep + margin + 1s);
      EXPECT_TRUE(ending.closed) << "the connection stayed open";
      EXPECT_EQ(ending.bytes, "") << "a response went out after the write time-out";
    }
  }
  EXPECT_EQ(recorder.count(), cases.size());
}

// ---------------------------------------------------------------------------
// Graceful shutdown

TEST_F(ServerTest, ShutdownOfAnIdleServerSucceedsPromptly) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(serving->server().shutdown(start + 3s));
  // Far less than the three seconds allowed, so shutdown() came back because nothing was open and
  // not because its limit was reached.
  EXPECT_LT(millis(Clock::now() - start), 1500);
  auto result = serving->await(2s);
  ASSERT_TRUE(result.has_value()) << "listenAndServe did not return";
  EXPECT_TRUE(result->has_value()) << describe(result);
}

TEST_F(ServerTest, ShutdownClosesIdleKeepAliveConnections) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/idle")));
  must(client.read(), "response");
  Clock::time_point start = Clock::now();
  // The connection has no idle limit of its own here, so true within the limit means that the
  // shutdown itself closed it.
  EXPECT_TRUE(serving->server().shutdown(start + 3s));
  EXPECT_LT(millis(Clock::now() - start), 1500);
  Ending ending = client.awaitClose(1s);
  EXPECT_TRUE(ending.closed) << "an idle connection survived the shutdown";
  EXPECT_EQ(ending.bytes, "");
}

// A handler that raises started, sleeps, and raises finished.
Behaviour sleeping(Milliseconds sleep, Signal& started, Signal& finished) {
  // The signals are held by reference and must outlive the handler. finished is raised after the
  // write, as the handler's last act, so its time marks the end of the handler's work.
  return [sleep, &started, &finished](ResponseWriter& writer, Request&) {
    started.raise();
    std::this_thread::sleep_for(sleep);
    writer.write("finished in time");
    finished.raise();
  };
}

// shutdown() run on a thread of its own.
class ShutdownCall {
 public:
  ShutdownCall(Server& server, Clock::time_point limit)
      : thread_([this, &server, limit] {
          // Called without the lock, so await() can run out and report that the shutdown is still
          // going on.
          bool result = server.shutdown(limit);
          std::lock_guard lock(mutex_);
          result_ = result;
          at_ = Clock::now();
          changed_.notify_all();
        }) {}
  // Waits for shutdown() to return, which may take until its limit. The server must therefore
  // outlive this object.
  ~ShutdownCall() { thread_.join(); }

  // Empty when shutdown() has not returned within wait. A result that came earlier is given at
  // once, since the condition is checked before sleeping.
  std::optional<bool> await(Milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return result_.has_value(); });
    return result_;
  }
  // Meaningful once await() has given a result; until then it is the clock's zero point.
  Clock::time_point at() {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> result_;
  Clock::time_point at_{};
  // Declared last because it starts running in the constructor and uses the members above, which
  // must all exist by then.
  std::thread thread_;
};

TEST_F(ServerTest, ShutdownLetsARequestInProgressFinish) {
  Signal started, finished;
  ASSERT_NO_FATAL_FAILURE(startRecording(sleeping(800ms, started, finished)));
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/slow")));
  ASSERT_TRUE(started.await(3s));
  // Begins while the handler is asleep, so the response is put together after the shutdown
  // started.
  ShutdownCall shutdown(serving->server(), Clock::now() + 5s);
  Response response = must(client.read(), "response");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "finished in time");
  // The client did not ask for a close. The field is there because no connection is kept alive
  // once the shutdown has begun.
  EXPECT_EQ(response.header.get("Connection"), "close");
  Ending ending = client.awaitClose(2s);
  EXPECT_TRUE(ending.closed) << "the connection stayed open after its last response";
  std::optional<bool> result = shutdown.await(3s);
  ASSERT_TRUE(result.has_value()) << "shutdown did not return";
  EXPECT_TRUE(*result);
  ASSERT_TRUE(finished.at().has_value());
  EXPECT_GE(shutdown.at(), *finished.at()) << "shutdown returned while the handler still ran";
}

TEST_F(ServerTest, ShutdownGivesUpAtItsLimit) {
  Signal started, finished;
  ASSERT_NO_FATAL_FAILURE(startRecording(sleeping(1600ms, started, finished)));
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/slower")));
  ASSERT_TRUE(started.await(3s));
  Clock::time_point start = Clock::now();
  const Milliseconds shutdownLimit = 400ms;
  // The handler needs 1600 ms and the shutdown may wait 400, so the request is still in progress
  // when the limit comes and the result is false.
  EXPECT_FALSE(serving->server().shutdown(start + shutdownLimit));
  long long elapsed = millis(Clock::now() - start);
  EXPECT_GE(elapsed, shutdownLimit.count());
  // The bound lies between the limit of 400 ms and the handler's 1600, less the time already
  // spent, so it tells giving up from waiting for the handler.
  EXPECT_LT(elapsed, 1300) << "shutdown waited for the handler instead of giving up";
  // The handler must be done before the server goes away.
  EXPECT_TRUE(finished.await(3s));
  // Giving up does not cut the connection: the answer still arrives, and it announces the close.
  Response response = must(client.read(), "response");
  EXPECT_EQ(response.header.get("Connection"), "close");
}

TEST_F(ServerTest, ShutdownServesAConnectionOpenedBeforeItWhoseRequestComesAfter) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  Client client = connectTo(port);
  // Long enough for the server to have taken the connection on.
  std::this_thread::sleep_for(400ms);
  ShutdownCall shutdown(serving->server(), Clock::now() + 5s);
  // The connection has sent nothing for about 1.4 seconds when its request comes. The shutdown
  // must not treat it as idle yet, since a request may be on its way.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(client.send(get("/late")));
  Response response = must(client.read(), "response to the request sent after the shutdown began");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header.get("Connection"), "close");
  EXPECT_TRUE(client.awaitClose(2s).closed);
  EXPECT_EQ(shutdown.await(3s), std::optional<bool>(true));
  EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(ServerTest, ShutdownClosesAtOnceAConnectionThatSentNothingForFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  Client client = connectTo(port);
  // Just over five seconds of silence. In the test above a connection that had been silent for
  // much less was still served.
  std::this_thread::sleep_for(5300ms);
  Clock::time_point start = Clock::now();
  ShutdownCall shutdown(serving->server(), start + 5s);
  Ending ending = client.awaitClose(2s);
  ASSERT_TRUE(ending.closed) << "the connection outlived the shutdown";
  // Half a second is far below the five the shutdown may take, so a close within it was caused by
  // the shutdown's start.
  EXPECT_LT(millis(ending.at - start), 500) << "closed by its own wait, not by the shutdown";
  EXPECT_EQ(ending.bytes, "");
  EXPECT_EQ(shutdown.await(3s), std::optional<bool>(true));
}

TEST_F(ServerTest, NewConnectionsAreRefusedOnceShutdownBegins) {
  Signal started, finished;
  ASSERT_NO_FATAL_FAILURE(startRecording(sleeping(1500ms, started, finished)));
  Client busy = connectTo(port);
  ASSERT_TRUE(busy.send(get("/busy")));
  ASSERT_TRUE(started.await(3s));
  ShutdownCall shutdown(serving->server(), Clock::now() + 5s);
  // listenAndServe returns once the listener is closed, not when the
  // connections are done.
  std::optional<ServeResult> served = serving->await(700ms);
  EXPECT_TRUE(served.has_value()) << "listenAndServe still running while one request is in progress";
  if (served) {
    EXPECT_TRUE(served->has_value()) << describe(served);
  }
  // If the handler were already done, the check above would prove nothing, so the premise is
  // tested as well.
  EXPECT_FALSE(finished.at().has_value()) << "the test's premise failed: the handler already finished";
  auto refused = Client::connect(port, Family::v4, 1s);
  EXPECT_FALSE(refused.has_value()) << "a connection was accepted after shutdown began";
  Response response = must(busy.read(), "response of the request in progress");
  EXPECT_EQ(response.body, "finished in time");
  EXPECT_EQ(shutdown.await(3s), std::optional<bool>(true));
}

TEST(ServerLifecycle, ShutdownBeforeListenAndServeMeansItNeverBinds) {
  auto server = std::make_unique<Server>(
      Settings{.address = ":0", .handler = [](ResponseWriter&, Request&) {}, .threads = 2});
  // The server itself does not move when its unique_ptr passes to Serving, so this reference stays
  // good for as long as serving lives.
  Server& raw = *server;
  EXPECT_TRUE(raw.shutdown(Clock::now() + 1s));
  Serving serving(std::move(server));
  std::optional<ServeResult> result = serving.await(2s);
  ASSERT_TRUE(result.has_value()) << "listenAndServe did not return";
  EXPECT_TRUE(result->has_value()) << describe(result);
  // Port 0 shows that no listener was bound, not even for a moment before the return.
  EXPECT_EQ(raw.port(), 0);
}

// The lowest descriptor limit under which this process has count
// descriptors free.
rlim_t limitLeavingFree(int count) {
  // Walks up from descriptor 0 and counts those that are not open, which F_GETFD reports as EBADF.
  // With 0, 1, 2 and 4 open and a count of 2, the free ones are 3 and 5, and the limit is 6, since
  // it is one above the highest descriptor allowed. count must be at least 1, or the loop does not
  // end.
  int fd = 0;
  for (int free = 0;; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free == count) break;
  }
  return static_cast<rlim_t>(fd) + 1;
}

// Every thread's event loop is made before serving starts, so that a lack
// of descriptors fails listenAndServe at once with the reason, rather than
// throwing out of the first accept that reaches a thread without one.
TEST(ServerLifecycle, EventLoopsWithoutDescriptorsFailListenAndServe) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks whether memory can be read through a pipe
  // of its own, which fails in a process with no descriptor left.
  GTEST_SKIP() << "a sanitized process needs free descriptors for its own checks";
#endif
  // The listener's own event loop (epoll, eventfd, timerfd) and its socket.
  constexpr int forListening = 4;
  // Several threads, so that descriptors can run out at the first, in the middle of its set-up,
  // and at the last.
  constexpr unsigned threads = 4;
  struct Case {
    std::string name;
    int free;  // descriptors left after listening
  };
  // The last row leaves ten: three for each of the first three threads and one for the fourth.
  const Case cases[] = {
      {"none for the first thread", 0},
      {"the first thread's wake-up descriptor only", 1},
      {"all but the last thread's, short of its epoll", 3 * (threads - 1) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit is lowered. Keeping the hard one lets a process without privileges raise
    // the soft limit again afterwards.
    rlimit lowered{limitLeavingFree(forListening + c.free), saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<ServeResult> result;
    {
      Serving serving(Settings{.address = ":0", .handler = [](ResponseWriter&, Request&) {}, .threads = threads});
      result = serving.await(2s);
      // Restored as soon as the result is in, so that the end of the server and the checks below
      // have descriptors again.
      setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_TRUE(result.has_value()) << "listenAndServe went on serving";
    ASSERT_FALSE(result->has_value()) << "listenAndServe succeeded";
    // The listeners, one on each thread's event loop, are made first.
    EXPECT_EQ(result->error().text(), "listen tcp :0: socket: too many open files");
  }
}

// ---------------------------------------------------------------------------
// Readiness and liveness, as a service manager asks for them

TEST_F(ServerTest, OnListeningRunsOnceWithTheListenerBound) {
  // Atomic because the callback sets them on the thread that serves while the test reads them on
  // its own.
  std::atomic<int> calls{0};
  std::atomic<unsigned short> portSeen{0};
  std::atomic<bool> connected{false};
  Settings settings = settingsFor(recording(echo));
  settings.onListening = [&](Server& server) {
    calls.fetch_add(1);
    portSeen.store(server.port());
    // Bound and listening: the kernel takes the connection at once, before
    // the server accepts it.
    connected.store(Client::connect(server.port(), Family::v4, 1s).has_value());
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/after")));
  EXPECT_EQ(must(client.read(), "response").body, "GET /after");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(portSeen.load(), port);
  EXPECT_TRUE(connected.load()) << "a connection made from onListening was refused";
}

TEST_F(ServerTest, OnListeningIsNotRunWhenTheBindFails) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  std::atomic<int> calls{0};
  // The port of the fixture's server, which is still bound, so this bind has to fail.
  Settings settings{.address = ":" + std::to_string(port), .handler = [](ResponseWriter&, Request&) {}, .threads = 2};
  settings.onListening = [&](Server&) { calls.fetch_add(1); };
  Serving clash(std::move(settings));
  std::optional<ServeResult> result = clash.await(3s);
  ASSERT_TRUE(result.has_value()) << "the second server is serving on a port in use";
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(calls.load(), 0);
}

// A handler's work left for the end of the turn (the request log's lines)
// is done before the answer goes out, on a worker that serves several
// connections; on one that serves a single connection nothing waits.
TEST_F(ServerTest, TurnEndWorkIsDoneBeforeTheAnswersThatWaitForIt) {
  EXPECT_FALSE(awaitTurnEnd()) << "outside a worker nothing waits for a turn's end";
  // Count how often awaitTurnEnd() returned true, and so left the work for later, and how often it
  // returned false.
  std::atomic<int> asked{0}, refused{0};
  Signal turnEnded;
  Settings settings = settingsFor(recording([&](ResponseWriter& writer, Request&) {
    (awaitTurnEnd() ? asked : refused).fetch_add(1);
    writer.write("answered");
  }));
  // With a single worker, both connections below are bound to be on the same event loop.
  settings.threads = 1;
  settings.turnEnd = [&] {
    // Long enough that an answer sent without waiting would arrive first.
    std::this_thread::sleep_for(300ms);
    turnEnded.raise();
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));

  // Stays open to the end of the test. It is alone for its own request, and its presence is what
  // makes the worker serve more than one connection when the second request comes.
  Client alone = connectTo(port);
  ASSERT_TRUE(alone.send(get("/alone")));
  EXPECT_EQ(must(alone.read(), "answer on the worker's only connection").body, "answered");
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(turnEnded.at().has_value()) << "the turn's end ran though nothing was left for it";

  Client beside = connectTo(port);
  ASSERT_TRUE(beside.send(get("/beside")));
  Response response = must(beside.read(), "answer beside another connection");
  // Taken right after the answer was read. The turn's work sleeps 300 ms before it raises its
  // signal, so an answer that did not wait would give an earlier time than the signal's.
  Clock::time_point answeredAt = Clock::now();
  EXPECT_EQ(response.body, "answered");
  EXPECT_EQ(asked.load(), 1);
  ASSERT_TRUE(turnEnded.at().has_value()) << "the turn's end never ran";
  EXPECT_LE(*turnEnded.at(), answeredAt) << "the answer went out before the turn's end";
}

TEST_F(ServerTest, WorkersAnswerUnlessOneIsHeld) {
  Signal entered, release;
  ASSERT_NO_FATAL_FAILURE(startRecording([&](ResponseWriter& writer, Request&) {
    entered.raise();
    // Bounded, so a test that stops early does not hold the server's thread for ever.
    release.await(10s);
    writer.write("released");
  }));
  EXPECT_TRUE(serving->server().workersAnswer(Clock::now() + 3s)) << "an idle server's workers did not answer";

  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/hold")));
  ASSERT_TRUE(entered.await(3s));
  // One of the two threads is inside the handler; its loop cannot answer.
  EXPECT_FALSE(serving->server().workersAnswer(Clock::now() + 200ms));
  // Asked again while the first round's no-op still waits in the held loop: a round that ran out
  // must not count towards a later one.
  EXPECT_FALSE(serving->server().workersAnswer(Clock::now() + 200ms));

  release.raise();
  EXPECT_EQ(must(client.read(), "response").body, "released");
  // The worker that was held has its loop back and must answer again, in spite of the two rounds
  // that failed.
  EXPECT_TRUE(serving->server().workersAnswer(Clock::now() + 3s)) << "the workers did not answer once released";
}

TEST(ServerLifecycle, WorkersDoNotAnswerBeforeServing) {
  Server server(Settings{.address = ":0", .handler = [](ResponseWriter&, Request&) {}, .threads = 2});
  EXPECT_FALSE(server.workersAnswer(Clock::now() + 50ms));
}

// ---------------------------------------------------------------------------
// Binding

TEST_F(ServerTest, SecondServerOnTheSamePortFails) {
  ASSERT_NO_FATAL_FAILURE(startRecording());
  std::string address = ":" + std::to_string(port);
  // The address is given as a port number, and the error must repeat it as it was configured.
  Serving clash(Settings{.address = address, .handler = [](ResponseWriter&, Request&) {}, .threads = 2});
  std::optional<ServeResult> result = clash.await(3s);
  ASSERT_TRUE(result.has_value()) << "the second server is serving on a port in use";
  ASSERT_FALSE(result->has_value());
  const std::string& text = result->error().text();
  EXPECT_TRUE(text.starts_with("listen tcp " + address + ": ")) << text;
  EXPECT_NE(text.find("address already in use"), std::string::npos) << text;
  // The first server is unharmed.
  Client client = connectTo(port);
  ASSERT_TRUE(client.send(get("/still")));
  EXPECT_EQ(must(client.read(), "response").status, 200);
}

// The threads take new connections from one queue, and a kept-alive
// connection stays with the thread that took it: a burst of connects must
// not go mostly to whichever thread happens to be awake.
struct Burst {
  // Each connection sends one request, so this is also the number of requests served in all.
  int connections;
  // Each thread stops taking connections once it has a few more than
  // another (two, or an eighth of the other's), with a margin beyond that
  // for the moments between a thread's look and its accept.
  int widestSpread;
};

// Google Test finds this by its name and uses it in failure messages in place of the raw bytes.
void PrintTo(const Burst& burst, std::ostream* out) {
  *out << burst.connections << " connects, a spread of at most " << burst.widestSpread;
}

class BurstOfConnections : public ::testing::TestWithParam<Burst> {};

TEST_P(BurstOfConnections, IsSharedEvenlyByTheThreads) {
  constexpr unsigned threads = 4;
  const Burst burst = GetParam();
  // Guards the counts, which handlers on all four threads change.
  std::mutex mutex;
  // Keyed by the thread that ran the handler. With one request per connection, the count is the
  // number of connections that thread took.
  std::map<std::thread::id, int> servedBy;
  Serving serving(Settings{.address = ":0",
                           .handler =
                               [&](ResponseWriter& writer, Request&) {
                                 {
                                   std::lock_guard lock(mutex);
                                   ++servedBy[std::this_thread::get_id()];
                                 }
                                 writer.write("ok");
                               },
                           .threads = threads});
  unsigned short port = serving.awaitPort(3s);
  ASSERT_NE(port, 0);
  // Every connect is made before any request is sent: the server accepts
  // them as one burst.
  std::vector<Client> clients;
  for (int i = 0; i < burst.connections; ++i) clients.push_back(connectTo(port));
  // No client is closed before the last answer is read, so the shares are not changed by
  // connections that end early.
  for (Client& client : clients) ASSERT_TRUE(client.send(get("/")));
  for (Client& client : clients) EXPECT_EQ(must(client.read(), "response").body, "ok");
  std::lock_guard lock(mutex);
  // A thread that took nothing has no entry at all, so the smallest count below could not be zero.
  // The number of entries has to be checked first.
  ASSERT_EQ(servedBy.size(), threads) << "a thread took no connection";
  auto [fewest, most] = std::minmax_element(servedBy.begin(), servedBy.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_LE(most->second - fewest->second, burst.widestSpread)
      << "from " << fewest->second << " to " << most->second << " connections a thread";
}

// An even share of 64 connects is 16 a thread, an eighth of which is 2; with 4 as the margin that
// allows 6. For 320 the share is 80 and an eighth of it 10, which allows 14.
INSTANTIATE_TEST_SUITE_P(ServerBinding, BurstOfConnections,
                         ::testing::Values(Burst{64, 6}, Burst{320, 14}),
                         [](const ::testing::TestParamInfo<Burst>& info) {
                           return std::to_string(info.param.connections) + "Connects";
                         });

TEST(ServerBinding, UnknownServiceNameIsAnError) {
  Serving serving(Settings{.address = ":no-such-service", .handler = [](ResponseWriter&, Request&) {}, .threads = 2});
  std::optional<ServeResult> result = serving.await(3s);
  ASSERT_TRUE(result.has_value()) << "serving on an unknown service";
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().text().starts_with("listen tcp :no-such-service: ")) << result->error().text();
}

// Tries the port on all local addresses and gives it back at once, so the answer holds just for
// that moment. Any failure, even that of making a socket, counts as not free.
bool portIsFree(unsigned short port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // IPv6 is preferred because one such socket can cover IPv4 too; plain IPv4 is for systems that
  // cannot make one.
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  // Switches IPV6_V6ONLY off below, so a port that something uses on IPv4 alone is also found
  // taken.
  int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool bound;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ::close(fd);
  return bound;
}

// TCP services from the services database on ports nobody uses now,
// http-alt first.
std::vector<std::pair<std::string, unsigned short>> freeNamedServices() {
  std::ifstream services("/etc/services");
  std::vector<std::pair<std::string, unsigned short>> candidates;
  std::string line;
  while (std::getline(services, line)) {
    // Cuts off a comment. Without one, find() gives npos and substr() keeps the whole line. If the
    // file cannot be opened, the loop does not run, and the list stays empty.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string name, portAndProtocol;
    if (!(words >> name >> portAndProtocol)) continue;
    std::size_t slash = portAndProtocol.find('/');
    if (slash == std::string::npos || portAndProtocol.substr(slash + 1) != "tcp") continue;
    // A name of digits alone could not be told from a port number in the address, so it would not
    // show that a name is looked up.
    if (name.find_first_not_of("0123456789") == std::string::npos) continue;
    int number = std::atoi(portAndProtocol.substr(0, slash).c_str());
    // Lower ports usually need privileges to bind. Text that is not a number becomes 0 in atoi()
    // and is dropped here too, and the upper bound makes the cast below exact.
    if (number < 1024 || number > 65535) continue;
    candidates.emplace_back(name, static_cast<unsigned short>(number));
  }
  // Stable, so the other services keep the order of the file.
  std::stable_partition(candidates.begin(), candidates.end(), [](const auto& c) { return c.first == "http-alt"; });
  std::vector<std::pair<std::string, unsigned short>> free;
  for (const auto& candidate : candidates) {
    // Five are enough to fall back on, and stopping there spares a trial bind for each of the many
    // other entries.
    if (free.size() == 5) break;
    if (portIsFree(candidate.second)) free.push_back(candidate);
  }
  return free;
}

TEST(ServerBinding, ServiceNameFromTheServicesDatabaseResolves) {
  auto services = freeNamedServices();
  if (services.empty()) GTEST_SKIP() << "/etc/services names no TCP service on a free port at or above 1024";
  // Another process may take a port between the check and the bind; only
  // then is the next name tried.
  for (const auto& [name, number] : services) {
    SCOPED_TRACE(":" + name);
    Serving serving(Settings{.address = ":" + name,
                             .handler = [](ResponseWriter& writer, Request&) { writer.write("named"); },
                             .threads = 2});
    unsigned short port = serving.awaitPort(3s);
    // No port means that the server failed to bind or is not ready. Just the loss of the port to
    // someone else moves on to the next name; any other outcome fails the test with its reason.
    if (port == 0) {
      std::optional<ServeResult> result = serving.await(0ms);
      if (result && !*result && result->error().text().find("address already in use") != std::string::npos) continue;
      FAIL() << describe(result);
    }
    // The bound port must be the number that the database gives for the name.
    EXPECT_EQ(port, number);
    Client client = connectTo(port);
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_EQ(must(client.read(), "response").body, "named");
    // One name that works is proof enough. The skip below is reached only when each name in turn
    // had lost its port.
    return;
  }
  GTEST_SKIP() << "every free named port was taken before the server could bind it";
}

}  // namespace
}  // namespace vantorel::httpd
