// The response recorder between the handlers and the server's writer: what
// it passes on, what it records, and what it drops.
#include "internal/middleware/response_recorder.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::middleware {
namespace {

// Stands in for the server's writer: logs every call that reaches it and,
// like the server, refuses statuses outside 100-999 and takes no body bytes
// after a status that allows none.
class InnerWriter final : public httpd::ResponseWriter {
 public:
  httpd::Header& header() override { return header_; }
  void writeHeader(int status) override {
    // Refused before it is logged, so a rejected status leaves no entry in calls.
    if (status < 100 || status > 999) throw std::invalid_argument("invalid status code");
    calls.push_back("status " + std::to_string(status));
    // Only the first final status sticks: 103 leaves final_ at 0, 101 or 404 sets it, and a later
    // 500 changes nothing.
    if (final_ == 0 && (status >= 200 || status == 101)) final_ = status;
  }
  std::size_t write(std::string_view bytes) override {
    // Logged even when no byte will be taken, so a body after 204 still shows that the recorder
    // passed the call on.
    calls.push_back("write " + std::string(bytes));
    if (final_ == 0) final_ = 200;
    // This count, not the size offered, is what the recorder must add up: "xyz" gives 0 after 204
    // and 3 after 200.
    return final_ == 204 || final_ == 304 ? 0 : bytes.size();
  }
  void flush() override { calls.push_back("flush"); }
  std::optional<httpd::TakenConnection> takeOver() override {
    calls.push_back("take over");
    return httpd::TakenConnection{42, "rest"};
  }

  std::vector<std::string> calls;

 private:
  httpd::Header header_;
  int final_ = 0;
};

// One call on the recorder. Kind picks the method; status matters only for Status and bytes only
// for Write, so the helpers below leave the rest at zero or empty.
struct Step {
  enum Kind { Status, Write, Flush } kind;
  int status = 0;
  std::string_view bytes = {};
};

Step status(int value) { return {Step::Status, value}; }
Step write(std::string_view bytes) { return {Step::Write, 0, bytes}; }
Step flush() { return {Step::Flush}; }

TEST(ResponseRecorder, RecordsTheFirstFinalStatusAndTheBytesTheServerTook) {
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    std::vector<std::string> passed;  // the calls that reach the server's writer
    int recorded;
    std::size_t bytes;
  };
  // After the name come the steps, the calls expected at the inner writer, the recorded status and
  // the byte count. In "writes add up" the 200 goes out once, the empty write is still passed on,
  // and 2 + 0 + 3 bytes give 5.
  const Case cases[] = {
      {"nothing written", {}, {}, 0, 0},
      {"first write records 200", {write("hello")}, {"status 200", "write hello"}, 200, 5},
      {"writes add up", {write("ab"), write(""), write("cde")}, {"status 200", "write ab", "write ", "write cde"}, 200, 5},
      {"explicit status", {status(404), write("gone")}, {"status 404", "write gone"}, 404, 4},
      {"informational ones pass every time unrecorded",
       {status(100), status(103), status(100), status(201)},
       {"status 100", "status 103", "status 100", "status 201"},
       201,
       0},
      {"informational after the final status still passes",
       {status(200), status(102)},
       {"status 200", "status 102"},
       200,
       0},
      {"101 is final", {status(101), status(200)}, {"status 101"}, 101, 0},
      {"later final statuses are dropped", {status(404), status(500), status(504)}, {"status 404"}, 404, 0},
      {"a status after the body is dropped", {write("ab"), status(500)}, {"status 200", "write ab"}, 200, 2},
      {"the count is what the server took", {status(204), write("xyz")}, {"status 204", "write xyz"}, 204, 0},
      {"flush passes through and records nothing", {flush()}, {"flush"}, 0, 0},
      {"flush between writes", {write("a"), flush(), write("b")}, {"status 200", "write a", "flush", "write b"}, 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    InnerWriter inner;
    ResponseRecorder recorder(inner);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::Status: recorder.writeHeader(step.status); break;
        case Step::Write: {
          // bytes() is a running total, so the difference isolates this write: after "ab", writing
          // "cde" goes from 2 to 5 and must return 3.
          std::size_t before = recorder.bytes();
          std::size_t taken = recorder.write(step.bytes);
          EXPECT_EQ(recorder.bytes() - before, taken) << "returns what it counts";
          break;
        }
        case Step::Flush: recorder.flush(); break;
      }
    }
    // Order counts as well as content: a 200 passed on after the first body bytes instead of
    // before them would fail here.
    EXPECT_EQ(inner.calls, c.passed);
    EXPECT_EQ(recorder.status(), c.recorded);
    EXPECT_EQ(recorder.bytes(), c.bytes);
  }
}

TEST(ResponseRecorder, SharesTheHeaderAndPassesTakeOverOn) {
  InnerWriter inner;
  ResponseRecorder recorder(inner);
  recorder.header().set("Content-Type", "application/json");
  // Set through the recorder and read from the writer in another case: both must reach one header
  // object, whose lookup ignores case.
  EXPECT_EQ(inner.header().get("content-type"), "application/json");

  std::optional<httpd::TakenConnection> taken = recorder.takeOver();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->fd, 42);
  EXPECT_EQ(taken->buffered, "rest");
  EXPECT_EQ(inner.calls, std::vector<std::string>{"take over"});
  EXPECT_EQ(recorder.status(), 0);
}

TEST(ResponseRecorder, AStatusTheServerRefusesIsNotRecorded) {
  InnerWriter inner;
  ResponseRecorder recorder(inner);
  // 1000 makes the inner writer throw before the recorder stores the status; were it stored first,
  // the 503 below would be dropped as a second final status.
  EXPECT_THROW(recorder.writeHeader(1000), std::invalid_argument);
  EXPECT_EQ(recorder.status(), 0);
  recorder.writeHeader(503);
  EXPECT_EQ(recorder.status(), 503);
  EXPECT_EQ(inner.calls, std::vector<std::string>{"status 503"});
}

}  // namespace
}  // namespace vantorel::middleware
