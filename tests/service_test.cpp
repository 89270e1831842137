// The service's life as an operator sees it: the listening line, serving,
// a signal, the drain and the exit status, on the real binary.
#include <regex>
#include <string>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/hub_process.hpp"
#include "tests/support/started_hub.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// The real binary is run through one normal life and two failed starts, and its exit status and
// log messages are compared in order. The first test keeps a connection open across SIGTERM to see
// the hub close it. The other two use runHub, which returns the finished process, with a port that
// is taken or unusable. In both failures the listening line still appears, directly before the
// fatal one.
TEST(Lifecycle, ServesUntilSigtermThenExitsZeroAndClosesIdleConnections) {
  auto started = startedHub();
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(listening) << hub.standardError();

  // The listening line comes before the bind: retry until it answers.
  std::string answer;
  // Declared outside the loop so that the connection that was answered stays open, idle, until the
  // check after the exit.
  std::unique_ptr<Connection> client;
  for (int attempt = 0; attempt < 200 && answer.empty(); ++attempt) {
    client = std::make_unique<Connection>(port);
    if (client->connected() && client->send("GET /health HTTP/1.1\r\nHost: hub\r\n\r\n")) {
      answer = client->readUntil("{\"status\":\"ok\"}", 2s).bytes;
    }
    if (answer.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

  auto signalled = std::chrono::steady_clock::now();
  hub.signal(SIGTERM);
  // The wait allows more than the limit checked below: an exit after 3 s fails that check but
  // still lets the others run, while one that takes over 4 s ends the test here.
  std::optional<Finished> finished = hub.wait(4s);
  ASSERT_TRUE(finished) << "still running after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_EQ(finished->exitStatus, 0);
  // The request did not ask for the connection to be closed, so it is the shutdown that must end
  // it.
  EXPECT_TRUE(client->closedByPeer(1s));
  EXPECT_EQ(logMessages(finished->standardError),
            (std::vector<std::string>{"Vantorel hub starting...", "Running migrations for vantorel.db...",
                                      "Migrations complete", "Database open: vantorel.db",
                                      "Server listening on port " + std::to_string(port), "Shutting down server..."}));
  // Standard output holds the request log: one line, for the one request.
  EXPECT_TRUE(std::regex_match(
      finished->standardOutput,
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[^\]]+\] "GET http://hub/health HTTP/1\.1" )"
                 R"(from 127\.0\.0\.1:\d+ - 200 15B in \S+\n)")))
      << finished->standardOutput;
}

TEST(Lifecycle, PortInUseIsFatalAfterTheListeningLine) {
  int blocker = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
  // reads back below.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  unsigned short port = ntohs(address.sin6_port);

  TemporaryDirectory dir;
  dir.write("config.yaml", configFor(port));
  Finished run = runHub(dir.path());
  // Closed only after the hub has exited, so the port stays taken for the whole run.
  close(blocker);
  EXPECT_EQ(run.exitStatus, 1);
  std::string p = std::to_string(port);
  // The comparison covers the whole log, so a shutdown line after the failure would also fail the
  // test.
  EXPECT_EQ(logMessages(run.standardError),
            (std::vector<std::string>{"Vantorel hub starting...", "Running migrations for vantorel.db...",
                                      "Migrations complete", "Database open: vantorel.db",
                                      "Server listening on port " + p,
                                      "Server failed: listen tcp :" + p + ": bind: address already in use"}));
}

TEST(Lifecycle, PortThatIsNoPortIsFatal) {
  struct Case {
    std::string port;
    std::string failure;
  };
  // One is a number above 65535, the highest TCP port, the other a name that is no known service;
  // each has its own message.
  const Case cases[] = {
      {"99999", "Server failed: listen tcp :99999: invalid port"},
      {"no-such-service", "Server failed: listen tcp :no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    TemporaryDirectory dir;
    dir.write("config.yaml", "port: " + c.port + "\n");
    Finished run = runHub(dir.path());
    EXPECT_EQ(run.exitStatus, 1) << c.port;
    std::vector<std::string> lines = logMessages(run.standardError);
    // Guards the two indexed reads below. The four lines before them are the start and storage
    // messages, so the database is already open when the port is rejected.
    ASSERT_EQ(lines.size(), 6u) << run.standardError;
    EXPECT_EQ(lines[4], "Server listening on port " + c.port);
    EXPECT_EQ(lines[5], c.failure);
  }
}

}  // namespace
}  // namespace vantorel::testing
