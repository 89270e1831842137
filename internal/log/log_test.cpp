#include "internal/log/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantorel::log {
namespace {

// A Logger writing into an unlinked temporary file, read back whole.
class CapturedLog {
 public:
  CapturedLog() {
    char name[] = "/tmp/log_test.XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
  }
  ~CapturedLog() { close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string text;
    char buffer[65536];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(fd_, buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  int fd_;
};

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TimePrefix, IsLocalDateAndTimeWithSlashesAndColons) {
  {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(timePrefix(0), "1970/01/01 00:00:00 ");
    EXPECT_EQ(timePrefix(1709967900), "2024/03/09 07:05:00 ");
  }
  ScopedTimeZone east("XYZ-2");  // two hours ahead of UTC
  EXPECT_EQ(timePrefix(1709967900), "2024/03/09 09:05:00 ");
  EXPECT_EQ(timePrefix(1704067200 - 60), "2024/01/01 01:59:00 ");
  EXPECT_EQ(timePrefix(1704067200 - 2 * 3600 - 60), "2023/12/31 23:59:00 ");
}

TEST(Logger, WritesPrefixMessageAndExactlyOneNewline) {
  CapturedLog captured;
  Logger logger(captured.fd());
  logger.print("Vantorel hub starting...");
  logger.print("ends in a newline\n");
  logger.printf("Database open: {}", "vantorel.db");
  logger.print("");
  std::regex layout(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Vantorel hub starting\\.\\.\\.\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ends in a newline\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Database open: vantorel\\.db\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \n");
  EXPECT_TRUE(std::regex_match(captured.contents(), layout)) << captured.contents();
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  CapturedLog captured;
  Logger logger(captured.fd());
  constexpr int threads = 8;
  constexpr int linesPerThread = 500;
  // Longer than a pipe's atomic write size, so only the lock keeps lines whole.
  std::vector<std::jthread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&logger, t] {
      std::string body(6000, static_cast<char>('a' + t));
      for (int i = 0; i < linesPerThread; ++i) logger.print(body);
    });
  }
  writers.clear();

  std::string text = captured.contents();
  int lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + start, end - start);
    ASSERT_EQ(line.size(), 20u + 6000u);
    std::string_view body = line.substr(20);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string_view::npos);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, threads * linesPerThread);
}

TEST(LoggerDeathTest, FatalWritesItsLineAndExitsWithoutExitHandlers) {
  auto dieAfterRegisteringHandler = [] {
    std::atexit([] { std::fputs("exit handler ran\n", stderr); });
    Logger logger(STDERR_FILENO);
    logger.fatalf("Failed to load config: {}", "broken");
  };
  EXPECT_EXIT(dieAfterRegisteringHandler(), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Failed to load config: broken\n$");
}

}  // namespace
}  // namespace vantorel::log
