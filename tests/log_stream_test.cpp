// The real binary with the log readers an operator meets in the field: one
// that goes away (hub | head -n 1), one that stalls (a pipe nobody reads),
// and the journal, which reads priorities from the start of each line.
// Every test talks to 127.0.0.1 only and is bounded in time.
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/hub_process.hpp"
#include "tests/support/started_hub.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/pipe.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view healthBody = R"({"status":"ok"})";
constexpr std::string_view requestLossLine = "Request log: lines lost while standard output was not read: ";

std::string health(std::string_view id, std::string_view fields = {}) {
  return "GET /health HTTP/1.1\r\nHost: hub\r\nX-Request-Id: " + std::string(id) + "\r\n" + std::string(fields) +
         "\r\n";
}

// One /health exchange on a kept-alive connection within a generous limit.
bool answers(Connection& client, std::string_view id) {
  return client.send(health(id), 5s) && client.readUntil(healthBody, 5s).bytes.ends_with(healthBody);
}

// Waits until the hub answers /health on new connections; how many answered
// (each one a request log line), 0 when it never did.
int answeringAfterStart(unsigned short port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    Connection client(port, {}, 1s);
    if (client.connected() && client.send(health("ready", "Connection: close\r\n"), 1s) &&
        client.readUntilClosed(5s).bytes.ends_with(healthBody)) {
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The request identifiers of the request log lines in text, in order; a
// line out of the layout (torn, mixed, or not a request line) as "bad: ...".
std::vector<std::string> loggedIds(const std::string& text) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[([^\]]*)\] "GET http://hub/health HTTP/1\.1" )"
                               R"(from 127\.0\.0\.1:\d+ - 200 15B in \S+)");
  std::vector<std::string> ids;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ids.push_back("bad: unterminated " + text.substr(start, 80));
      break;
    }
    std::string one = text.substr(start, end - start);
    std::smatch parts;
    ids.push_back(std::regex_match(one, parts, line) ? parts[1].str() : "bad: " + one.substr(0, 200));
    start = end + 1;
  }
  return ids;
}

TEST(LogStreams, AReaderThatGoesAwayCostsItsLinesNotTheHub) {
  // As with hub | head -n 1: standard output is closed after its first line.
  Pipe out;
  std::unique_ptr<StartedHub> started = startedHub(std::string_view{}, HubOptions{.standardOutput = out.writer()});
  out.closeWriter();
  RunningHub& hub = started->hub;
  ASSERT_TRUE(started->listening) << hub.standardError();
  ASSERT_EQ(answeringAfterStart(started->port), 1) << hub.standardError();
  EXPECT_EQ(loggedIds(out.readLine(5s)), std::vector<std::string>{"ready"});
  out.closeReader();

  Connection client(started->port);
  ASSERT_TRUE(client.connected());
  for (int n = 0; n < 50; ++n) {
    ASSERT_TRUE(answers(client, "after-" + std::to_string(n))) << "request " << n << " unanswered";
  }
  Connection another(started->port);
  ASSERT_TRUE(another.connected());
  EXPECT_TRUE(answers(another, "new connection"));

  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(8s);
  ASSERT_TRUE(finished.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(finished->signal, 0) << "ended by a signal";
  EXPECT_EQ(finished->exitStatus, 0);
  std::vector<std::string> messages = logMessages(finished->standardError);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Shutting down server...") << finished->standardError;
}

TEST(LogStreams, AStreamNobodyReadsNeverStopsServingOrTheShutdown) {
  struct Case {
    const char* name;
    bool errorOnTheSamePipe;  // as the journal takes both
  };
  const Case cases[] = {{"standard output unread", false}, {"standard output and error on one unread pipe", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe unread;
    HubOptions options{.standardOutput = unread.writer()};
    if (c.errorOnTheSamePipe) options.standardError = unread.writer();
    std::unique_ptr<StartedHub> started = startedHub(std::string_view{}, options);
    unread.closeWriter();
    RunningHub& hub = started->hub;
    int probes = answeringAfterStart(started->port);
    ASSERT_EQ(probes, 1);

    // Several times what the pipe holds.
    constexpr int requests = 2000;
    Connection client(started->port);
    ASSERT_TRUE(client.connected());
    for (int n = 0; n < requests; ++n) {
      ASSERT_TRUE(answers(client, "r" + std::to_string(n))) << "request " << n << " unanswered";
    }
    client.close();

    std::string read;
    if (!c.errorOnTheSamePipe) {
      // Past the second that a line may wait: the lines not in the pipe are
      // lost, and told once it is read.
      std::this_thread::sleep_for(2s);
      EXPECT_FALSE(hub.waitForError(requestLossLine, 0ms)) << "told before the stream flowed again";
      std::jthread reader([&] { read = unread.readToEnd(20s); });
      EXPECT_TRUE(hub.waitForError(requestLossLine)) << hub.standardError();
      hub.signal(SIGTERM);
      std::optional<Finished> finished = hub.wait(8s);
      ASSERT_TRUE(finished.has_value()) << "still running after SIGTERM";
      EXPECT_EQ(finished->exitStatus, 0);
      reader.join();

      std::smatch lost;
      std::string error = finished->standardError;
      ASSERT_TRUE(std::regex_search(error, lost, std::regex(std::string(requestLossLine) + "([0-9]+)\n")));
      std::vector<std::string> ids = loggedIds(read);
      EXPECT_EQ(ids.size() + std::stoul(lost[1]), static_cast<std::size_t>(probes + requests))
          << "every request's line is either written or counted";
      EXPECT_LT(ids.size(), static_cast<std::size_t>(probes + requests)) << "nothing was lost: nothing was tested";
      // Lines written are whole and in order: the probe, then r0, r1, ...
      int last = -1;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i == 0 && ids[i] == "ready") continue;
        ASSERT_EQ(ids[i].substr(0, 1), "r") << ids[i];
        int n = std::stoi(ids[i].substr(1));
        ASSERT_GT(n, last) << "out of order";
        last = n;
      }
      EXPECT_EQ(logMessages(error).back(), "Shutting down server...");
    } else {
      hub.signal(SIGTERM);
      std::optional<Finished> finished = hub.wait(8s);
      ASSERT_TRUE(finished.has_value()) << "still running after SIGTERM";
      EXPECT_EQ(finished->signal, 0);
      EXPECT_EQ(finished->exitStatus, 0);
      // What the pipe holds is whole lines of the two logs.
      read = unread.readToEnd(5s);
      ASSERT_FALSE(read.empty());
      for (const std::string& id : loggedIds(read)) {
        if (id.starts_with("bad: ")) {
          EXPECT_TRUE(std::regex_match(id.substr(5), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Z][^\n]*)")))
              << "neither a request nor a process log line: " << id;
        }
      }
    }
  }
}

std::string deviceAndInode(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return "none";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(LogStreams, FatalLinesCarryTheJournalPriorityOnlyOnTheJournalStream) {
  constexpr std::string_view plain =
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Vantorel hub starting\\.\\.\\.\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Failed to load config: parse config: yaml: unmarshal errors:\n"
      "  line 1: cannot unmarshal !!int `15` into Duration\n";
  constexpr std::string_view marked =
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Vantorel hub starting\\.\\.\\.\n"
      "<3>\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Failed to load config: parse config: yaml: unmarshal errors:\n"
      "<3>  line 1: cannot unmarshal !!int `15` into Duration\n";
  enum class Named { theStream, anotherFile, nothing };
  struct Case {
    const char* name;
    bool pipe;  // standard error a pipe, else a file
    Named named;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a file named as the journal's stream", false, Named::theStream, marked},
      {"a pipe named as the journal's stream", true, Named::theStream, marked},
      {"another file named", false, Named::anotherFile, plain},
      {"nothing named", false, Named::nothing, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory streams;
    streams.write("other", "");
    std::optional<Pipe> pipe;
    int error = -1;
    if (c.pipe) {
      pipe.emplace();
      error = pipe->writer();
    } else {
      streams.write("error", "");
      error = open(streams.file("error").c_str(), O_RDWR | O_CLOEXEC);
    }
    ASSERT_GE(error, 0);
    int other = open(streams.file("other").c_str(), O_RDONLY | O_CLOEXEC);
    HubOptions options{.standardError = error};
    if (c.named == Named::theStream) options.environment = {{"JOURNAL_STREAM", deviceAndInode(error)}};
    if (c.named == Named::anotherFile) options.environment = {{"JOURNAL_STREAM", deviceAndInode(other)}};
    close(other);

    TemporaryDirectory dir;
    dir.write("config.yaml", "read_timeout: 15\n");
    std::string written;
    {
      RunningHub hub(dir.path(), options);
      if (pipe) pipe->closeWriter();
      std::optional<Finished> finished = hub.wait(10s);
      ASSERT_TRUE(finished.has_value());
      EXPECT_EQ(finished->exitStatus, 1);
    }
    if (pipe) {
      written = pipe->readToEnd(5s);
    } else {
      char chunk[4096];
      ssize_t n;
      for (off_t at = 0; (n = pread(error, chunk, sizeof chunk, at)) > 0; at += n) {
        written.append(chunk, static_cast<std::size_t>(n));
      }
      close(error);
    }
    EXPECT_TRUE(std::regex_match(written, std::regex(std::string(c.expected)))) << written;
  }
}

}  // namespace
}  // namespace vantorel::testing
