// The real binary under a steady load for a minute: wrk keeps many
// connections busy on /health while the test watches the hub's resident
// memory and open descriptors. Its length comes from VANTOREL_SOAK_SECONDS
// (60 when unset), so that a sanitized run can be short.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/hub_process.hpp"
#include "tests/support/process_figures.hpp"
#include "tests/support/started_hub.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int loadConnections = 256;

std::string findWrk() {
  for (const char* directory : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(directory) / "wrk";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

int soakSeconds() {
  const char* text = std::getenv("VANTOREL_SOAK_SECONDS");
  int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

// wrk running in the background, its report collected when it ends.
class Load {
 public:
  Load(const std::string& wrk, std::vector<std::string> arguments) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(wrk.c_str())};
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(wrk.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Load() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    collect(0);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    collect(1000);
    return false;
  }
  int status() const { return status_; }
  const std::string& report() const { return report_; }

 private:
  void collect(int waitMilliseconds) {
    for (;;) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, waitMilliseconds) <= 0) return;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return;
      report_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string report_;
};

TEST(Soak, SteadyLoadLeavesMemoryFlatAndDescriptorsUnchanged) {
  std::string wrk = findWrk();
  if (wrk.empty()) GTEST_SKIP() << "wrk is not installed (scripts/setup.sh installs it)";
  const int seconds = soakSeconds();
  ASSERT_TRUE(raiseOpenFileLimit(4 * loadConnections));
  auto started = startedHub("", HubOptions{.limits = {}, .cpus = 0, .keepStandardOutput = false});
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(listening) << hub.standardError();
  // Connections go to the hub's threads in turn, and each thread sets up
  // its descriptors with its first one: the idle figures come after every
  // thread has served.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(CPU_COUNT(&cpus), 2) : 64;
  for (int served = 0, attempt = 0; served < 2 * threads && attempt < 400; ++attempt) {
    Connection client(port);
    if (client.connected() && client.send("GET /health HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n") &&
        !client.readUntilClosed(2s).bytes.empty()) {
      ++served;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::this_thread::sleep_for(100ms);
  std::size_t idleFds = openDescriptors(hub.pid()).value_or(0);
  long idleRss = residentKilobytes(hub.pid()).value_or(0);
  std::size_t linesBefore = hub.standardOutputLines();

  Load load(wrk, {"-t2", "-c" + std::to_string(loadConnections), "-d" + std::to_string(seconds) + "s", "--timeout",
                  "5s", "http://127.0.0.1:" + std::to_string(port) + "/health"});
  // One sample a second; the first sixth of the run is the warm-up.
  struct Sample {
    double at;
    long rss;
    std::size_t fds;
  };
  std::vector<Sample> samples;
  auto start = Clock::now();
  while (load.running() && Clock::now() - start < std::chrono::seconds(seconds + 30)) {
    std::this_thread::sleep_for(1s);
    samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(),
                       residentKilobytes(hub.pid()).value_or(0), openDescriptors(hub.pid()).value_or(0)});
  }
  ASSERT_FALSE(load.running()) << "wrk did not end";
  EXPECT_EQ(load.status(), 0) << load.report();
  ASSERT_GE(samples.size(), 6u) << load.report();

  // The report: requests done, and no socket errors, time-outs or
  // answers other than 2xx.
  std::smatch parts;
  ASSERT_TRUE(std::regex_search(load.report(), parts, std::regex(R"((\d+) requests in )"))) << load.report();
  std::size_t requests = std::stoull(parts[1].str());
  EXPECT_GT(requests, 0u);
  EXPECT_EQ(load.report().find("Socket errors"), std::string::npos) << load.report();
  EXPECT_EQ(load.report().find("Non-2xx"), std::string::npos) << load.report();

  // Memory after the warm-up stays where it was; under AddressSanitizer
  // freed memory sits in its quarantine, so the figure says nothing there.
  std::size_t warm = samples.size() / 6;
  long warmRss = samples[warm].rss;
  long highest = 0;
  std::size_t mostFds = 0;
  for (std::size_t i = warm; i < samples.size(); ++i) highest = std::max(highest, samples[i].rss);
  for (const Sample& s : samples) mostFds = std::max(mostFds, s.fds);
#if !defined(__SANITIZE_ADDRESS__)
  constexpr long allowedGrowthKilobytes = 4 * 1024;
  EXPECT_LE(highest, warmRss + allowedGrowthKilobytes) << "KiB resident; after the warm-up " << warmRss;
#endif
  // Descriptors: the load's connections and nothing more while it runs, and
  // back to the idle count once it has gone.
  EXPECT_LE(mostFds, idleFds + loadConnections + 4);
  std::size_t fds = 0;
  for (auto limit = Clock::now() + 10s; Clock::now() < limit; std::this_thread::sleep_for(50ms)) {
    fds = openDescriptors(hub.pid()).value_or(0);
    if (fds <= idleFds) break;
  }
  EXPECT_LE(fds, idleFds);

  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(15s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantorel.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantorel.db-shm"));
  // Every answer wrk counted was logged; requests still in flight when it
  // stopped may be logged without being counted.
  std::size_t logged = hub.standardOutputLines() - linesBefore;
  EXPECT_GE(logged, requests);
  EXPECT_LE(logged, requests + loadConnections);
  std::vector<std::string> messages = logMessages(finished->standardError);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Shutting down server...") << finished->standardError;

  std::printf("soak: %d s, %d connections, %zu requests (%.0f/s); RSS idle %ld KiB, after warm-up %ld KiB, highest "
              "after %ld KiB, last %ld KiB; fds idle %zu, most %zu, after %zu\n",
              seconds, loadConnections, requests, static_cast<double>(requests) / seconds, idleRss, warmRss, highest,
              samples.back().rss, idleFds, mostFds, fds);
}

}  // namespace
}  // namespace vantorel::testing
