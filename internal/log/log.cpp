#include "internal/log/log.hpp"

#include <cerrno>
#include <ctime>

#include <unistd.h>

namespace vantorel::log {

std::string timePrefix(long long epochSeconds) {
  std::time_t seconds = static_cast<std::time_t>(epochSeconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log stream.
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

namespace {

// The prefix changes once a second; working it out (a time zone lookup and
// a strftime) costs more than the rest of a request log line.
const std::string& currentTimePrefix() {
  thread_local std::time_t second = -1;
  thread_local std::string prefix;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    prefix = timePrefix(now);
    second = now;
  }
  return prefix;
}

}  // namespace

void Logger::print(std::string_view message) {
  std::string line = currentTimePrefix();
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mutex_);
  writeAll(fd_, line);
}

void Logger::fatal(std::string_view message) {
  print(message);
  ::_exit(1);
}

Logger& process() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

}  // namespace vantorel::log
