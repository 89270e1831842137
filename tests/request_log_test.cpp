// The request log as an operator sees it on the real binary: one line per
// request on standard output, plain when it goes to a pipe or a file and
// coloured on a terminal, with the identifier and the forwarded address.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/hub_process.hpp"
#include "tests/support/log_line_pattern.hpp"
#include "tests/support/split_lines.hpp"
#include "tests/support/started_hub.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// The tests run the real hub, send it requests over TCP and compare its log with regular
// expressions built from shared pieces such as stamp and generatedId. On a pipe, startedHub
// supplies the process, exchange talks to it, and the output is read after SIGTERM has ended it,
// so the number of lines can be checked exactly. HubOnTerminal instead forks the hub onto a
// pseudo-terminal; exchange still sends the request, but the log is read while the hub runs.
constexpr std::string_view key = "request-log-key";

// What config.yaml holds after the port line.
std::string settings(std::string_view extra = {}) { return "api_key: " + std::string(key) + "\n" + std::string(extra); }

// Sends request on a new connection, retrying while the listener is not
// bound yet, and returns the response once it holds until.
std::string exchange(unsigned short port, const std::string& request, std::string_view until) {
  // The pauses add up to about two seconds when every connection is refused. An empty answer also
  // leads to a new attempt, while any bytes end the loop even if until never came, so a caller has
  // to check the answer itself.
  for (int attempt = 0; attempt < 200; ++attempt) {
    Connection client(port);
    if (client.connected() && client.send(request)) {
      std::string answer = client.readUntil(until, 3s).bytes;
      if (!answer.empty()) return answer;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Each entry in fields must bring its own CRLF, because the one added last is the blank line that
// ends the header.
std::string get(std::string_view target, std::string_view fields = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: hub\r\n" + std::string(fields) + "\r\n";
}

std::string hostName() {
  // Zeroed and filled to one byte less than its size, so that a name cut short still ends in a
  // null.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// A request log line: date, time, then the given pattern, then an elapsed
// time; the identifier's prefix and counter are captured.
const std::string stamp(logStampPattern);
// The units are alternatives, not a character class, because std::regex works on single chars and
// µ takes two bytes in UTF-8.
const std::string elapsed = R"( in [0-9.]+(ns|µs|ms|s))";
// The name is escaped because a dot in it would match any character. For a host alpha,
// [alpha/Ab3dE9xYz0-000001] matches, with alpha/Ab3dE9xYz0 as the first group and 000001 as the
// second.
const std::string generatedId = R"(\[()" + regexEscaped(hostName()) + R"(/[A-Za-z0-9]{10})-(\d{6})\] )";
const std::string peer = R"(127\.0\.0\.1:\d+)";

// Rows are matched to log lines by index, so their order is the order of sending.
struct Sent {
  std::string request;
  std::string_view until;    // the end of the expected response
  std::string_view answer;   // its status line
  std::string id;            // "" for a generated identifier
  std::string line;          // the line after the identifier, as a pattern
};

TEST(RequestLog, OneLinePerRequestWithoutColoursOnAPipe) {
  auto started = startedHub(settings());
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(listening) << hub.standardError();

  const std::string keyField = "X-API-Key: " + std::string(key) + "\r\n";
  // The sizes are those of the bodies: {"status":"ok"} is 15 bytes, and the 404 text is 19 with
  // its newline. The same /api/v1/x is 401 without the key and 404 with it. The first forwarded
  // address replaces the peer, without a port, but a space before the comma makes the log fall
  // back to the peer's address.
  const Sent sent[] = {
      {get("/health"), R"({"status":"ok"})", "HTTP/1.1 200 OK", "",
       R"("GET http://hub/health HTTP/1\.1" from )" + peer + " - 200 15B"},
      {get("/api/v1/x"), R"({"error":"unauthorized"})", "HTTP/1.1 401 Unauthorized", "",
       R"("GET http://hub/api/v1/x HTTP/1\.1" from )" + peer + " - 401 24B"},
      {get("/nothing/here"), "404 page not found\n", "HTTP/1.1 404 Not Found", "",
       R"("GET http://hub/nothing/here HTTP/1\.1" from )" + peer + " - 404 19B"},
      {get("/api/v1/x", keyField), "404 page not found\n", "HTTP/1.1 404 Not Found", "",
       R"("GET http://hub/api/v1/x HTTP/1\.1" from )" + peer + " - 404 19B"},
      {get("/health", "X-Request-Id: operator-chosen-7\r\n"), R"({"status":"ok"})", "HTTP/1.1 200 OK",
       "operator-chosen-7", R"("GET http://hub/health HTTP/1\.1" from )" + peer + " - 200 15B"},
      {get("/health?probe=1", "X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n"), R"({"status":"ok"})",
       "HTTP/1.1 200 OK", "", R"("GET http://hub/health\?probe=1 HTTP/1\.1" from 203\.0\.113\.7 - 200 15B)"},
      {get("/health", "X-Forwarded-For: 203.0.113.7 , 10.0.0.1\r\n"), R"({"status":"ok"})", "HTTP/1.1 200 OK", "",
       R"("GET http://hub/health HTTP/1\.1" from )" + peer + " - 200 15B"},
  };
  // One request at a time, each answered before the next is sent, which is what lets the log be
  // compared in table order.
  for (const Sent& s : sent) {
    std::string answer = exchange(port, s.request, s.until);
    EXPECT_TRUE(answer.starts_with(std::string(s.answer) + "\r\n")) << answer;
    EXPECT_EQ(answer.find("X-Request-Id"), std::string::npos) << "the response never carries the identifier";
  }

  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(10s);
  ASSERT_TRUE(finished);
  const std::string& out = finished->standardOutput;
  EXPECT_EQ(out.find('\033'), std::string::npos) << "no escape sequences on a pipe";
  std::vector<std::string> logged = splitLines(out);
  // Ends the test on a mismatch, since the loop below uses the log's index to read sent.
  ASSERT_EQ(logged.size(), std::size(sent)) << out;

  std::string prefix;
  int generated = 0;
  for (std::size_t i = 0; i < logged.size(); ++i) {
    SCOPED_TRACE(logged[i]);
    const Sent& s = sent[i];
    std::string id = s.id.empty() ? generatedId : R"(\[)" + regexEscaped(s.id) + R"(\] )";
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(logged[i], parts, std::regex(stamp + id + s.line + elapsed)));
    // A request that brought its own identifier must not use up a number: the fifth row is skipped
    // here, and the sixth is then expected to carry 000005.
    if (!s.id.empty()) continue;
    // Generated identifiers share this process's prefix and count from 1.
    if (prefix.empty()) prefix = parts[1];
    EXPECT_EQ(parts[1].str(), prefix);
    EXPECT_EQ(std::stoi(parts[2].str()), ++generated);
  }
}

// A zero write timeout must not cut off an answer or change the status logged for it, so both the
// client's side and the log are checked.
TEST(RequestLog, WithAZeroWriteTimeoutAnsweredRequestsKeepTheirStatus) {
  auto started = startedHub(settings("write_timeout: 0s\n"));
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(listening) << hub.standardError();

  std::string health = exchange(port, get("/health"), R"({"status":"ok"})");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  // The body has to follow the blank line directly and be the last thing received.
  EXPECT_TRUE(health.ends_with("\r\n\r\n{\"status\":\"ok\"}")) << health;
  std::string refused = exchange(port, get("/api/v1/x"), R"({"error":"unauthorized"})");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;

  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(10s);
  ASSERT_TRUE(finished);
  std::vector<std::string> logged = splitLines(finished->standardOutput);
  ASSERT_EQ(logged.size(), 2u) << finished->standardOutput;
  EXPECT_TRUE(std::regex_match(logged[0], std::regex(stamp + generatedId + R"("GET http://hub/health HTTP/1\.1" from )" +
                                                     peer + " - 200 15B" + elapsed)))
      << logged[0];
  EXPECT_TRUE(std::regex_match(logged[1], std::regex(stamp + generatedId + R"("GET http://hub/api/v1/x HTTP/1\.1" from )" +
                                                     peer + " - 401 24B" + elapsed)))
      << logged[1];
}

// The prefix of the first generated identifier of one run of the binary.
std::string firstPrefix() {
  auto started = startedHub(settings());
  auto& [dir, port, hub, listening] = *started;
  if (!listening) return "(no start)";
  exchange(port, get("/health"), R"({"status":"ok"})");
  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(10s);
  if (!finished) return "(no exit)";
  std::smatch parts;
  // The match results hold iterators into this string, so it has to stay alive until parts[1] has
  // been copied out.
  std::string line = finished->standardOutput;
  if (!std::regex_search(line, parts, std::regex(generatedId))) return "(no identifier in: " + line + ")";
  return parts[1];
}

TEST(RequestLog, TheIdentifierPrefixIsDrawnAnewAtEveryStart) {
  std::string first = firstPrefix();
  std::string second = firstPrefix();
  EXPECT_TRUE(first.starts_with(hostName() + "/")) << first;
  EXPECT_TRUE(second.starts_with(hostName() + "/")) << second;
  // The host part is the same in both runs, so the difference must lie in the ten characters after
  // the slash.
  EXPECT_NE(first, second);
}

// The hub with its standard output on a pseudo-terminal, which makes it a
// character device; what arrives there is collected by the test.
class HubOnTerminal {
 public:
  explicit HubOnTerminal(const std::filesystem::path& directory) {
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and O_CLOEXEC
    // keeps the master side out of the executed hub.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
    // Copied at once, because ptsname returns a pointer to storage that a later call may
    // overwrite.
    std::string slaveName = ptsname(master_);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Puts the child in a session of its own, detached from the terminal the test was started
      // from.
      setsid();
      int slave = open(slaveName.c_str(), O_RDWR);
      if (slave < 0) _exit(127);
      termios raw{};
      tcgetattr(slave, &raw);
      cfmakeraw(&raw);  // no newline translation: the bytes arrive as written
      tcsetattr(slave, TCSANOW, &raw);
      dup2(slave, STDOUT_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      if (chdir(directory.c_str()) != 0) _exit(127);
      execHub();
      // Reached only if execHub returns. _exit skips the exit handlers and buffered output that
      // the child inherited from the test.
      _exit(127);
    }
  }
  // Waiting after the kill reaps the child, so that no zombie is left behind. SIGKILL is enough
  // because the terminal test does not look at the shutdown.
  ~HubOnTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  HubOnTerminal(const HubOnTerminal&) = delete;
  HubOnTerminal& operator=(const HubOnTerminal&) = delete;

  // What the terminal received once it holds text, or when limit passes.
  std::string readUntil(std::string_view text, std::chrono::milliseconds limit) {
    // The deadline is fixed once and each poll gets only what is left: with a limit of 5 s and
    // bytes arriving after 2 s, the next poll waits at most 3 s.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      // On Linux, reading the master fails once the last slave descriptor is closed, so a hub that
      // has died ends the wait early.
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  // Kept between calls, so text that has already arrived is found without waiting.
  std::string received_;
};

TEST(RequestLog, OnATerminalEveryColouredPieceEndsWithAReset) {
  TemporaryDirectory dir;
  unsigned short port = freePort();
  dir.write("config.yaml", configFor(port, settings()));
  HubOnTerminal hub(dir.path());
  // A chosen identifier makes that part of the expected line fixed text.
  std::string answer = exchange(port, get("/health", "X-Request-Id: tty-1\r\n"), R"({"status":"ok"})");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  std::string out = hub.readUntil("\n", 5s);
  // Each coloured piece opens with its own sequence and closes with ESC[0m, while "from", the peer
  // and " in " stay plain. The elapsed pattern does not fit here because the reset comes between
  // the time and the newline. The match covers the whole output, so a stray byte before or after
  // the line fails it.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(stamp + "\033\\[33m\\[tty-1\\] \033\\[0m"
                              "\033\\[36m\"\033\\[0m"
                              "\033\\[35;1mGET \033\\[0m"
                              "\033\\[36mhttp://hub/health HTTP/1\\.1\" \033\\[0m"
                              "from " + peer + " - "
                              "\033\\[32;1m200\033\\[0m"
                              "\033\\[34;1m 15B\033\\[0m"
                              " in "
                              "\033\\[32m[0-9.]+(ns|µs|ms)\033\\[0m\n")))
      << out;
}

}  // namespace
}  // namespace vantorel::testing
