/*
 * Runs the hub, or a function in its place, in a forked child and watches it from the test. start
 * wires the child's output to two pipes, and a collector thread reads them into strings guarded by
 * mutex_, notifying changed_ after each read so that waiting methods look again. wait reaps the
 * child, gives the collector time to finish and returns the result; the destructor kills a child
 * not yet reaped. Either way a sanitizer report on standard error fails the test. Helpers split a
 * log into messages and pick a free port.
 */
#include "tests/support/hub_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantorel::testing {

namespace {

// A sanitized build of the hub reports a finding on standard error and
// exits with a status of the sanitizer's choosing; tests that do not look at
// the status, or that expect a failing one, must still not pass over it.
void failOnSanitizerReport(const std::string& standardError) {
  if (standardError.find("Sanitizer") != std::string::npos) {
    ADD_FAILURE() << "the hub reported a sanitizer finding:\n" << standardError;
  }
}

}  // namespace

RunningHub::RunningHub(const std::filesystem::path& directory, HubOptions options)
    : keepStandardOutput_(options.keepStandardOutput) {
  start(&directory, nullptr, options);
}

RunningHub::RunningHub(std::function<int()> entry, HubOptions options)
    : keepStandardOutput_(options.keepStandardOutput) {
  start(nullptr, entry, options);
}

void RunningHub::start(const std::filesystem::path* directory, const std::function<int()>& entry,
                       const HubOptions& options) {
  int out[2];
  int err[2];
  // dup2 clears the close-on-exec flag on its copies, so after the exec the hub keeps just its
  // standard streams, and the pipes end when those close.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // What this process has buffered must not be written twice.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(options.standardOutput >= 0 ? options.standardOutput : out[1], STDOUT_FILENO);
    dup2(options.standardError >= 0 ? options.standardError : err[1], STDERR_FILENO);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    // Setup failures exit before the hub runs: 127 for the directory or the exec, 126 for limits
    // or CPU affinity.
    if (directory != nullptr && chdir(directory->c_str()) != 0) _exit(127);
    for (const auto& [resource, limit] : options.limits) {
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    if (options.cpus != 0) {
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(126);
      cpu_set_t chosen;
      CPU_ZERO(&chosen);
      // Takes the lowest-numbered CPUs this process may use: with 2, 3 and 5 allowed and cpus at
      // 2, it chooses 2 and 3. If fewer are allowed, it takes them all.
      for (unsigned cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < options.cpus; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &chosen);
          ++taken;
        }
      }
      if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) _exit(126);
    }
    if (entry) std::exit(entry());
    execHub();
    _exit(127);
  }
  // The parent must give up its write ends, or the collector would never see the end of the pipes.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  collector_ = std::thread(&RunningHub::collect, this);
}

// The order matters: killing and reaping the child closes its ends of the pipes, which lets the
// collector finish, and the descriptors may be closed only after the join, since the collector
// reads them.
RunningHub::~RunningHub() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  collector_.join();
  close(out_);
  close(err_);
  if (!reported_) failOnSanitizerReport(standardError_);
}

void RunningHub::collect() {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      std::lock_guard lock(mutex_);
      if (n > 0 && i == 0) {
        standardOutputLines_ += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        if (keepStandardOutput_) standardOutput_.append(buffer, static_cast<std::size_t>(n));
      } else if (n > 0) {
        standardError_.append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool RunningHub::waitForError(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The wait also ends when the output closes, so the text is looked for once more to tell the two
  // apart.
  return changed_.wait_for(lock, limit,
                           [&] { return closed_ || standardError_.find(text) != std::string::npos; }) &&
         standardError_.find(text) != std::string::npos;
}

// Takes no lock itself; the caller holds mutex_. A last line without its newline does not count,
// so a value still being written is not returned cut short, as "80" from "port 8080\n".
std::optional<std::string> RunningHub::errorLine(std::string_view prefix) const {
  for (std::size_t start = 0; start < standardError_.size();) {
    std::size_t end = standardError_.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    std::string_view line = std::string_view(standardError_).substr(start, end - start);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> RunningHub::waitForErrorLine(std::string_view prefix, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return closed_ || errorLine(prefix).has_value(); });
  return errorLine(prefix);
}

// Once the hub has been waited for, its PID may name another process, and
// -1 would name every process of ours.
void RunningHub::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

std::optional<Finished> RunningHub::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage usage{};
  for (;;) {
    pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) break;
    // A timeout leaves pid_ as it is, so the caller can signal the child and wait again, as runHub
    // does.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  std::unique_lock lock(mutex_);
  // The child can exit before its last output has been read, so the collector gets up to 5 seconds
  // to drain the pipes.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
  Finished finished;
  if (WIFEXITED(status)) finished.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
  finished.maxResidentKiB = usage.ru_maxrss;
  finished.standardOutput = standardOutput_;
  finished.standardError = standardError_;
  failOnSanitizerReport(finished.standardError);
  reported_ = true;
  return finished;
}

// execl returns only on failure, so a caller must deal with the return; start exits with 127.
void execHub() {
  constexpr const char* launcher = VANTOREL_HUB_LAUNCHER;
  if (launcher[0] == '\0') {
    execl(VANTOREL_HUB_BINARY, VANTOREL_HUB_BINARY, static_cast<char*>(nullptr));
  } else {
    execl(launcher, launcher, VANTOREL_HUB_BINARY, static_cast<char*>(nullptr));
  }
}

Finished runHub(const std::filesystem::path& directory, std::chrono::milliseconds limit) {
  RunningHub hub(directory);
  if (std::optional<Finished> finished = hub.wait(limit)) return *finished;
  hub.signal(SIGKILL);
  return hub.wait(std::chrono::seconds(10)).value_or(Finished{});
}

std::string RunningHub::standardError() {
  std::lock_guard lock(mutex_);
  return standardError_;
}

std::string RunningHub::standardOutput() {
  std::lock_guard lock(mutex_);
  return standardOutput_;
}

std::size_t RunningHub::standardOutputLines() {
  std::lock_guard lock(mutex_);
  return standardOutputLines_;
}

std::vector<std::string> logMessages(const std::string& log) {
  static const std::regex logLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) {
      result.push_back("unterminated: " + log.substr(start));
      break;
    }
    std::string line = log.substr(start, end + 1 - start);
    // The stamp takes 20 characters: 10 for the date, 8 for the time and 2 spaces. A stamped
    // "ready\n" is 26 long, and 26 - 21 leaves the 5 of "ready" without the newline.
    result.push_back(std::regex_match(line, logLine) ? line.substr(20, line.size() - 21) : "malformed: " + line);
    start = end + 1;
  }
  return result;
}

unsigned short freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname then reads the choice back, in network byte order.
  sockaddr_in address = loopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace vantorel::testing
