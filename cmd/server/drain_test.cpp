// The drain after a signal, with a request still running: it is let finish
// within the limit and cut at it, and the process ends with status 0 either
// way. The service runs in a child process, signalled like the real one.
#include "cmd/server/lifecycle.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/hub_process.hpp"
#include "tests/support/loopback.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RunningHub;

// What the child tells the test on its standard error, beside the process log.
constexpr std::string_view portLine = "drain test: port ";
constexpr std::string_view handlerLine = "drain test: handler running";

// One write(2) a line, so that the line arrives whole.
void tell(const std::string& line) { (void)!write(STDERR_FILENO, line.data(), line.size()); }

// The child: a server whose only handler says that it runs and takes
// handlerTime to answer, served until signalled, then the same exit as the
// entry function's return.
int serveSlowly(std::chrono::milliseconds handlerTime) {
  httpd::Server server(httpd::Settings{
      .address = ":0",
      .handler =
          [handlerTime](httpd::ResponseWriter& response, httpd::Request&) {
            tell(std::string(handlerLine) + "\n");
            std::this_thread::sleep_for(handlerTime);
            response.write("done");
          },
      .threads = 2,
      .onListening =
          [](httpd::Server& listening) { tell(std::string(portLine) + std::to_string(listening.port()) + "\n"); },
  });
  SystemdNotifier notifier;
  serveUntilSignalled(server, "0", notifier);
  return 0;
}

// The port the child reports; 0 when it does not within the limit.
unsigned short awaitPort(RunningHub& child) {
  std::optional<std::string> told = child.waitForErrorLine(portLine);
  if (!told) return 0;
  unsigned short port = 0;
  auto parsed = std::from_chars(told->data(), told->data() + told->size(), port);
  return parsed.ec == std::errc{} && parsed.ptr == told->data() + told->size() ? port : 0;
}

// Waits for the child's exit; its status (-1 when it did not exit within
// limit or not normally) and how long that took.
std::pair<int, Clock::duration> waitForExit(RunningHub& child, std::chrono::seconds limit) {
  auto start = Clock::now();
  std::optional<testing::Finished> finished = child.wait(limit);
  return {finished ? finished->exitStatus : -1, Clock::now() - start};
}

TEST(Drain, RunningRequestFinishesThenProcessExitsZero) {
  RunningHub child([] { return serveSlowly(2s); });
  unsigned short port = awaitPort(child);
  ASSERT_NE(port, 0) << child.standardError();
  testing::Connection client(port);
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: hub\r\n\r\n"));
  ASSERT_TRUE(child.waitForError(handlerLine)) << child.standardError();

  child.signal(SIGINT);
  // No new connections once the signal is taken: the listener closes as the
  // shutdown starts, which follows its log line.
  ASSERT_TRUE(child.waitForError("Shutting down server...")) << child.standardError();
  bool refused = false;
  for (auto deadline = Clock::now() + 5s; !refused && Clock::now() < deadline;) {
    testing::Connection late(port, {}, 1s);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "new connections are still taken after the signal";
  // A second signal changes nothing.
  child.signal(SIGINT);

  std::string response = client.readUntilClosed(5s).bytes;
  client.close();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\ndone")) << response;

  auto [status, took] = waitForExit(child, 10s);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 2s);
  std::string log = child.standardError();
  std::size_t first = log.find("Shutting down server...\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Shutting down server...", first + 1), std::string::npos) << log;
}

TEST(Drain, RequestPastTheLimitIsCutAndProcessExitsZero) {
  RunningHub child([] { return serveSlowly(10s); });
  unsigned short port = awaitPort(child);
  ASSERT_NE(port, 0) << child.standardError();
  testing::Connection client(port);
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: hub\r\n\r\n"));
  ASSERT_TRUE(child.waitForError(handlerLine)) << child.standardError();

  child.signal(SIGTERM);
  auto [status, took] = waitForExit(child, 15s);
  EXPECT_EQ(status, 0);
  // The drain gives up at its limit of 5 s, well before the handler ends.
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(client.readUntilClosed(2s).bytes, "");
  client.close();
}

}  // namespace
}  // namespace vantorel
