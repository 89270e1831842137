// Runs the real service binary in a working directory of its own, or a
// stand-in for it that a test assembles, in a child process, and collects
// what it writes, for tests that check what an operator sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "tests/support/loopback.hpp"

namespace vantorel::testing {

struct Finished {
  int exitStatus = -1;  // -1 when the process did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  // The process's peak resident set, in KiB, as the kernel counted it. It
  // starts from what the test process held when it forked the child.
  long maxResidentKiB = 0;
  std::string standardOutput;
  std::string standardError;
};

// Runs the hub binary in directory until it exits; kills it after limit.
Finished runHub(const std::filesystem::path& directory,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vantorel::testing

namespace vantorel::testing {

// How the background hub is started.
struct HubOptions {
  // Resource limits set in the child before it runs the binary, as
  // setrlimit(2) takes them: RLIMIT_NOFILE and {soft, hard}.
  std::vector<std::pair<int, rlimit>> limits = {};
  // When not 0, the child may run on this many of the CPUs the test may run
  // on; the hub sizes its thread pool by that.
  unsigned cpus = 0;
  // False for runs that write more request log than a test should hold:
  // standard output is then only counted by lines.
  bool keepStandardOutput = true;
  // When not -1, the child's standard output or error is this descriptor
  // instead of a pipe that the runner reads: a stream the test reads, or
  // never reads, or closes, itself.
  int standardOutput = -1;
  int standardError = -1;
  // Variables set in the child's environment before it runs the binary.
  std::vector<std::pair<std::string, std::string>> environment = {};
};

// The hub binary running in the background, its output collected as it
// comes, so that a test can wait for a line, talk to it and signal it.
class RunningHub {
 public:
  explicit RunningHub(const std::filesystem::path& directory, HubOptions options = {});
  // Runs entry in the forked child instead of the binary, in this process's
  // working directory; what it returns is the child's exit status. For a
  // hub assembled from its parts inside the test binary.
  explicit RunningHub(std::function<int()> entry, HubOptions options = {});
  ~RunningHub();  // kills the process if it still runs
  RunningHub(const RunningHub&) = delete;
  RunningHub& operator=(const RunningHub&) = delete;

  // Waits until standard error holds text; false after limit.
  bool waitForError(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for a whole line of standard error that starts with prefix and
  // returns the rest of it; nullopt after limit.
  std::optional<std::string> waitForErrorLine(std::string_view prefix,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));
  void signal(int number);
  // Waits for the exit; nullopt when it has not exited within limit.
  std::optional<Finished> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string standardError();
  std::string standardOutput();
  // Lines written to standard output so far, kept or not.
  std::size_t standardOutputLines();
  int pid() const { return pid_; }

 private:
  void start(const std::filesystem::path* directory, const std::function<int()>& entry, const HubOptions& options);
  void collect();
  std::optional<std::string> errorLine(std::string_view prefix) const;

  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string standardOutput_;
  std::string standardError_;
  bool keepStandardOutput_ = true;
  std::size_t standardOutputLines_ = 0;
  bool closed_ = false;
  bool reported_ = false;  // wait() has already checked the output
  std::thread collector_;
};

// The messages of a process log, in order: each line checked against the
// layout "YYYY/MM/DD HH:MM:SS message", and marked when it is not in it.
std::vector<std::string> logMessages(const std::string& log);

// A free TCP port on this machine at the moment of asking.
unsigned short freePort();

// Replaces the calling process, a child the test forked, with the hub binary.
// A cross-built hub runs under the emulator the build names, since this
// machine cannot run it itself. Returns only if that fails.
void execHub();

}  // namespace vantorel::testing
