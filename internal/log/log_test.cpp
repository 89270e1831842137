/*
 * Runs the logger against real descriptors: unlinked temporary files, pipes, a socket pair, and
 * the standard error of child processes for the paths that end the process. Most tests print or
 * batch lines, read the raw bytes back and strip the 20-byte time prefix to compare messages. With
 * a never-blocking logger, lines that find no room wait in a backlog which the stream's own thread
 * writes or drops, so those tests keep the logger alive while they read and bound their loops with
 * deadlines. Changes to the time zone, the environment and the signal handler are process-wide and
 * are put back afterwards.
 */
#include "internal/log/log.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/pipe.hpp"

namespace vantorel::log {
namespace {

using vantorel::testing::Pipe;

// A Logger writing into an unlinked temporary file, read back whole.
class CapturedLog {
 public:
  CapturedLog() {
    // A writable array, because mkstemp() replaces the X's in place.
    char name[] = "/tmp/log_test.XXXXXX";
    fd_ = mkstemp(name);
    // The name goes at once but the file lives until fd_ is closed, so nothing is left in /tmp
    // even when a test ends early.
    unlink(name);
  }
  ~CapturedLog() { close(fd_); }
  int fd() const { return fd_; }
  // Reads with pread() at an offset of its own. The descriptor's file position, where the logger's
  // next write lands, does not move, so a test can look at the contents between two prints.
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

// Sets TZ for the whole process and puts it back at the end of the scope. An empty saved_ means
// the variable was not set, which differs from set to an empty string, so the destructor then
// unsets it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string, since the pointer from getenv() may not survive the setenv() below.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps the zone it last parsed; tzset() makes it read the new value.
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
    // 1709967900 is 68 days and 25500 seconds after the start of 2024 in UTC: 9 March, 07:05:00.
    // The one-digit month, day, hour and minute show the zero padding.
    EXPECT_EQ(timePrefix(1709967900), "2024/03/09 07:05:00 ");
  }
  // POSIX zone strings count westward, so -2 lies east of UTC.
  ScopedTimeZone east("XYZ-2");  // two hours ahead of UTC
  EXPECT_EQ(timePrefix(1709967900), "2024/03/09 09:05:00 ");
  // A minute before the UTC new year is already 01:59 on 1 January in this zone. The next check
  // goes two hours further back, to 21:59 UTC, which is 23:59 on 31 December locally: the date
  // must turn at local midnight.
  EXPECT_EQ(timePrefix(1704067200 - 60), "2024/01/01 01:59:00 ");
  EXPECT_EQ(timePrefix(1704067200 - 2 * 3600 - 60), "2023/12/31 23:59:00 ");
}

TEST(Logger, WritesPrefixMessageAndExactlyOneNewline) {
  CapturedLog captured;
  Logger logger(captured.fd());
  logger.print("Vantorel hub starting...");
  // A message that brings its own newline must not get a second one, while the empty message below
  // still makes a line of prefix and newline.
  logger.print("ends in a newline\n");
  logger.printf("Database open: {}", "vantorel.db");
  logger.print("");
  std::regex layout(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Vantorel hub starting\\.\\.\\.\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ends in a newline\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Database open: vantorel\\.db\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \n");
  // regex_match() has to cover the whole text, so an extra newline or stray byte anywhere fails
  // it.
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
      // Each thread writes one letter only, so a body with two different letters proves that two
      // lines were mixed.
      std::string body(6000, static_cast<char>('a' + t));
      for (int i = 0; i < linesPerThread; ++i) logger.print(body);
    });
  }
  // Destroying the jthreads joins them; the file is complete only after this.
  writers.clear();

  std::string text = captured.contents();
  int lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + start, end - start);
    // The prefix is 20 bytes: 10 for the date, 8 for the time and a space after each.
    ASSERT_EQ(line.size(), 20u + 6000u);
    std::string_view body = line.substr(20);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string_view::npos);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, threads * linesPerThread);
}

TEST(Logger, ALineCutShortBySignalsGoesOutWholeAndInOrder) {
  // A signal that comes while a write waits for room in a pipe cuts it
  // short: it returns what it wrote, or fails with EINTR when it wrote
  // nothing. A slow reader and a stream of signals cause both many times in
  // one long line.
  struct sigaction interrupting {};
  // The handler must exist though it does nothing: an ignored signal would not interrupt the
  // write, and the default action of SIGUSR1 would end the process.
  interrupting.sa_handler = [](int) {};
  sigemptyset(&interrupting.sa_mask);
  interrupting.sa_flags = 0;  // no SA_RESTART: the write returns early
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string message(1 << 20, ' ');
  // The pattern repeats every 23 bytes, which shares no factor with a power of two. A lost or
  // doubled block of 4096 bytes shifts the letters by 2 (4096 = 178 * 23 + 2), so the comparison
  // below notices it.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 23);

  std::string received;
  // Takes small chunks with pauses, so the 1 MiB line keeps finding the pipe full. It ends at end
  // of file, when the write end is closed.
  std::jthread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(ends[0], chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::atomic<bool> written = false;
  // Taken here, on the thread that prints; inside the lambda it would name the signalling thread
  // itself.
  pthread_t writer = pthread_self();
  std::jthread signaller([&] {
    while (!written.load()) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  Logger logger(ends[1]);
  logger.print(message);
  // The order from here on matters. The signals stop first, then closing the write end gives the
  // reader its end of file; joining the reader before that close would wait for ever. The old
  // signal action returns only after the signaller is gone, as a late SIGUSR1 could otherwise end
  // the process.
  written = true;
  signaller.join();
  close(ends[1]);
  reader.join();
  close(ends[0]);
  sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_EQ(received.size(), 20 + message.size() + 1);
  EXPECT_TRUE(std::regex_match(received.substr(0, 20), std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ")))
      << received.substr(0, 20);
  // Compared as a bool, so that a failure does not print two strings of a mebibyte each.
  EXPECT_TRUE(received.compare(20, message.size(), message) == 0) << "the message's bytes lost, doubled or moved";
  EXPECT_EQ(received.back(), '\n');
}

TEST(LoggerDeathTest, FatalWritesItsLineAndExitsWithoutExitHandlers) {
  auto dieAfterRegisteringHandler = [] {
    // Were the handler run, its text would follow the log line on standard error and break the
    // match, which is anchored at both ends.
    std::atexit([] { std::fputs("exit handler ran\n", stderr); });
    Logger logger(STDERR_FILENO);
    logger.fatalf("Failed to load config: {}", "broken");
  };
  EXPECT_EXIT(dieAfterRegisteringHandler(), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Failed to load config: broken\n$");
}

// The messages of a log, without their time prefixes.
std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> messages;
  // Expects every line to begin with the 20-byte prefix. A last line without a newline counts too:
  // end becomes the text's size, and start then passes it and ends the loop.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    messages.push_back(text.substr(start + 20, end - start - 20));
    start = end + 1;
  }
  return messages;
}

TEST(LineBatch, KeepsItsLinesUntilWrittenWhileOtherLinesGoOutAtOnce) {
  CapturedLog held;
  CapturedLog immediate;
  Logger requests(held.fd());
  Logger process(immediate.fd());
  {
    LineBatch batch(requests);
    EXPECT_TRUE(batch.empty());
    batch.add("one");
    batch.add("two\n");
    process.print("at once");
    // A print on the batch's own logger does not wait for the batch, so this line lands before
    // "one" and "two" although they were added earlier.
    requests.print("not batched");
    EXPECT_EQ(messagesOf(held.contents()), std::vector<std::string>{"not batched"}) << "batched lines written early";
    EXPECT_EQ(messagesOf(immediate.contents()), std::vector<std::string>{"at once"});
    EXPECT_FALSE(batch.empty());

    batch.write();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(messagesOf(held.contents()), (std::vector<std::string>{"not batched", "one", "two"}));

    // Left unwritten on purpose: the closing brace destroys the batch, which has to write them.
    batch.add("three");
    batch.add("four");
  }
  EXPECT_EQ(messagesOf(held.contents()), (std::vector<std::string>{"not batched", "one", "two", "three", "four"}))
      << "the batch writes what it kept when it ends";
}

TEST(LineBatch, WritesWithoutWaitingOnceItKeepsSixteenKiB) {
  CapturedLog captured;
  Logger requests(captured.fd());
  LineBatch batch(requests);
  const std::string line(1000, 'x');
  std::size_t added = 0;
  // The limit of 100 ends the loop if the batch never writes on its own. Sixteen lines make 16336
  // bytes, 48 short of the threshold; the seventeenth brings 17357.
  while (captured.contents().empty() && added < 100) {
    batch.add(line);
    ++added;
  }
  // 17 lines of 1021 bytes are the first to reach 16 384 bytes.
  EXPECT_EQ(added, 17u);
  EXPECT_EQ(messagesOf(captured.contents()).size(), 17u);
  // The line that crosses the threshold goes out with the others and does not start a new batch.
  EXPECT_TRUE(batch.empty());
}

TEST(LineBatch, BatchesOfTwoLoggersKeepTheirOrderAndTheirStreams) {
  CapturedLog first;
  CapturedLog second;
  Logger a(first.fd());
  Logger b(second.fd());
  {
    LineBatch batchA(a);
    LineBatch batchB(b);
    batchA.add("a1");
    batchB.add("b1");
    // Writing one batch must leave the other's lines kept. At the closing brace batchB goes first,
    // then batchA, each into its own file.
    batchA.write();
    EXPECT_EQ(messagesOf(first.contents()), std::vector<std::string>{"a1"});
    EXPECT_EQ(second.contents(), "");
    batchA.add("a2");
  }
  EXPECT_EQ(messagesOf(first.contents()), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(messagesOf(second.contents()), std::vector<std::string>{"b1"});
}

TEST(LineBatch, BatchesOfManyThreadsNeverInterleave) {
  CapturedLog captured;
  Logger logger(captured.fd());
  constexpr int threads = 8;
  constexpr int linesPerThread = 400;
  std::vector<std::jthread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&logger, t] {
      LineBatch batch(logger);
      std::string body(700, static_cast<char>('a' + t));
      for (int i = 0; i < linesPerThread; ++i) {
        batch.add(body + std::to_string(i));
        // Writes at i = 0, 7, 14 and so on up to 399, the last index. Seven lines are at most 7 *
        // 724 = 5068 bytes, so the size threshold plays no part and the destructor finds nothing
        // left.
        if (i % 7 == 0) batch.write();
      }
    });
  }
  writers.clear();

  // The index each thread's next line must carry. Lines of different threads may alternate freely;
  // only the order within one thread is fixed.
  std::vector<int> next(threads, 0);
  for (const std::string& message : messagesOf(captured.contents())) {
    ASSERT_GE(message.size(), 701u);
    int t = message[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < threads) << message.substr(0, 40);
    // The index starts with a digit, never a letter, so the first byte that differs from the
    // body's letter must be at 700, right after it.
    EXPECT_EQ(message.find_first_not_of(message[0]), 700u) << "a line mixed with another";
    EXPECT_EQ(message.substr(700), std::to_string(next[t])) << "a thread's lines out of order";
    ++next[t];
  }
  // Lines missing from a thread's end break no check in the loop; only the final count shows them.
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], linesPerThread) << "lines lost of thread " << t;
}

TEST(LoggerDeathTest, FatalRunsWhatComesBeforeItFirst) {
  auto dieWithLinesBatched = [] {
    static Logger requests(STDERR_FILENO);
    // Static, so that the lambda given to runBeforeFatal() can use it without a capture.
    static LineBatch batch(requests);
    // fatal() has to run this before it writes its own line, or the two lines come out in the
    // wrong order.
    runBeforeFatal([] { batch.write(); });
    batch.add("answered before");
    requests.fatal("Failed: out of luck");
  };
  EXPECT_EXIT(dieWithLinesBatched(), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} answered before\n[0-9/]{10} [0-9:]{8} Failed: out of luck\n$");
}


// Runs work on a thread of its own; false when it has not returned within
// limit (then it is left to finish when it can).
bool returnsWithin(std::chrono::milliseconds limit, std::function<void()> work) {
  // Shared with the thread, because this function may return while the work still runs and the
  // promise must outlive it. The future comes from a promise, not from std::async, so destroying
  // it does not wait.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  // Detached, since joining would wait for the very call that is suspected of blocking.
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return returned.wait_for(limit) == std::future_status::ready;
}

// The line for number n: its number, then filler up to length bytes.
std::string numbered(int n, std::size_t length) {
  // For example, numbered(25, 8) is "25:ccccc", as 25 % 23 = 2 picks 'c'. length must leave room
  // for the number and its colon, or resize() cuts them off.
  std::string line = std::to_string(n) + ":";
  line.resize(length, static_cast<char>('a' + n % 23));
  return line;
}

TEST(NeverBlocking, AnUnreadPipeCostsLinesPastTheWaitAndTheirCountIsToldOnceItIsRead) {
  Pipe pipe;
  CapturedLog losses;
  Logger teller(losses.fd());
  {
    Logger logger(pipe.writer());
    // The losses go to a file of their own, so reading them does not depend on the stalled pipe.
    logger.neverBlock(StallPolicy{.lossLog = &teller,
                                  .lossFormat = "lost while unread: {}",
                                  .longestWait = std::chrono::milliseconds(200)});
    // Four times what the pipe holds: without the backlog the writes would
    // block once it is full.
    constexpr int printed = 256;
    ASSERT_TRUE(returnsWithin(std::chrono::seconds(10), [&] {
      for (int n = 0; n < printed; ++n) logger.print(numbered(n, 1000));
    })) << "a print blocked on the unread pipe";
    // Three times the longest wait, so the lines in the backlog have expired and been dropped.
    // With no room seen in the pipe, the stream's thread keeps the count to itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(losses.contents(), "") << "the loss is told once the stream flows, not before";

    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reading makes room, the stream's thread sees it in poll() and, with its backlog empty,
    // prints the count through teller.
    while (losses.contents().empty() && std::chrono::steady_clock::now() < deadline) {
      received += pipe.readAvailable();
    }
    std::vector<std::string> told = messagesOf(losses.contents());
    // Telling a loss sets the count back to zero, so one stall gives one line.
    ASSERT_EQ(told.size(), 1u) << losses.contents();
    std::smatch count;
    ASSERT_TRUE(std::regex_match(told[0], count, std::regex("lost while unread: ([0-9]+)"))) << told[0];

    std::vector<std::string> lines = messagesOf(received);
    ASSERT_FALSE(lines.empty());
    // Lines are dropped only from behind those the pipe took, so what arrives counts up from 0
    // without a gap. At 1021 bytes a line fits PIPE_BUF and goes out whole or not at all.
    for (std::size_t n = 0; n < lines.size(); ++n) {
      ASSERT_EQ(lines[n], numbered(static_cast<int>(n), 1000)) << "line " << n << " torn, lost or out of order";
    }
    EXPECT_LT(lines.size(), static_cast<std::size_t>(printed)) << "the pipe took every line: nothing was tested";
    EXPECT_EQ(lines.size() + std::stoul(count[1]), static_cast<std::size_t>(printed))
        << "every line is either written or counted";

    // The backlog is empty again, so this line goes straight to the pipe.
    logger.print("flowing again");
    EXPECT_EQ(messagesOf(pipe.readAvailable()), std::vector<std::string>{"flowing again"});
  }
}

TEST(NeverBlocking, AReaderThatPausesButKeepsUpLosesNothing) {
  Pipe pipe;
  CapturedLog losses;
  Logger teller(losses.fd());
  constexpr int printed = 400;
  std::string received;
  {
    Logger logger(pipe.writer());
    logger.neverBlock(StallPolicy{.lossLog = &teller, .longestWait = std::chrono::seconds(10)});
    // Declared after logger, so the closing brace joins it while the logger still exists. That
    // order matters: Stream::leave() discards a logger's waiting lines that have not begun to go
    // out. received belongs to this thread until the join.
    std::jthread reader([&] {
      // Pauses much longer than the writer takes for a pipe's worth.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (messagesOf(received).size() < static_cast<std::size_t>(printed) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received += pipe.readAvailable(std::chrono::milliseconds(1));
      }
    });
    // 400 lines of 921 bytes are 368400 bytes, far more than the pipe holds, so many must wait in
    // the backlog through the reader's pauses.
    for (int n = 0; n < printed; ++n) logger.print(numbered(n, 900));
  }
  std::vector<std::string> lines = messagesOf(received);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(printed));
  for (int n = 0; n < printed; ++n) EXPECT_EQ(lines[n], numbered(n, 900)) << "line " << n;
  EXPECT_EQ(losses.contents(), "");
}

TEST(NeverBlocking, TwoLoggersOnOnePipeNeverMixTheirLinesWhenItStalls) {
  // Lines longer than a pipe's atomic write go out in parts when it is
  // nearly full; a part of another line between them would mix the two.
  Pipe pipe;
  // A second descriptor for the same pipe has the same device and inode, by which sharedStream()
  // gives both loggers one Stream with one backlog and one lock.
  int second = fcntl(pipe.writer(), F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(second, 0);
  constexpr int linesEach = 60;
  std::string received;
  {
    Logger a(pipe.writer());
    Logger b(second);
    // Longer than the 20 seconds allowed for reading below, so no line expires while the test
    // still waits for it.
    StallPolicy policy{.longestWait = std::chrono::seconds(30)};
    a.neverBlock(policy);
    b.neverBlock(policy);
    {
      // Both threads finish before anything is read, which works only because a print never waits.
      // The 120 lines of 6022 bytes are about eleven times what the pipe holds, so it is sure to
      // stall.
      std::jthread first([&] { for (int n = 0; n < linesEach; ++n) a.print("a" + numbered(n, 6000)); });
      std::jthread other([&] { for (int n = 0; n < linesEach; ++n) b.print("b" + numbered(n, 6000)); });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Read while both loggers are alive, as the stream's thread still has most of the lines to
    // write.
    while (messagesOf(received).size() < 2 * linesEach && std::chrono::steady_clock::now() < deadline) {
      received += pipe.readAvailable();
    }
  }
  close(second);
  int next[2] = {0, 0};
  for (const std::string& line : messagesOf(received)) {
    ASSERT_TRUE(line[0] == 'a' || line[0] == 'b') << line.substr(0, 40);
    int& expected = next[line[0] - 'a'];
    ASSERT_EQ(line.substr(1), numbered(expected, 6000)) << "a torn or mixed line, or one out of order";
    ++expected;
  }
  EXPECT_EQ(next[0], linesEach);
  EXPECT_EQ(next[1], linesEach);
}

TEST(NeverBlockingDeathTest, AReaderThatWentAwayCostsItsLinesNotTheProcess) {
  // A socket, the journal's kind of stream, whose reader has gone: the
  // process's SIGPIPE disposition is left at its default.
  auto printToAClosedSocket = [] {
    int ends[2];
    // A failed setup exits with 3, so it cannot pass for the 0 at the end.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) _exit(3);
    // With its peer closed, a send on the other end fails and would raise SIGPIPE. The stream
    // sends to sockets with MSG_NOSIGNAL, so it gets only the error and counts the lines as lost.
    close(ends[1]);
    Logger logger(ends[0]);
    logger.neverBlock(StallPolicy{});
    for (int n = 0; n < 100; ++n) logger.print("nobody reads this");
    _exit(0);
  };
  EXPECT_EXIT(printToAClosedSocket(), ::testing::ExitedWithCode(0), "");
}

TEST(NeverBlockingDeathTest, FatalOnAStalledStreamExitsAfterItsBoundedWait) {
  auto dieOnAFullPipe = [] {
    alarm(20);  // a fatal that waits for ever dies of SIGALRM instead
    Pipe pipe;
    Logger logger(pipe.writer());
    // Longer than the alarm, so the exit cannot come from the waiting lines expiring; fatal() has
    // to stop waiting by itself.
    logger.neverBlock(StallPolicy{.longestWait = std::chrono::seconds(60)});
    // About 204 KB, some three times the pipe's room, so lines are still waiting when fatal() is
    // called.
    for (int n = 0; n < 200; ++n) logger.print(numbered(n, 1000));
    logger.fatal("Server failed: stalled");
  };
  EXPECT_EXIT(dieOnAFullPipe(), ::testing::ExitedWithCode(1), "");
}

TEST(ErrorPriority, EveryLineOfTheTextStartsWithThePrefix) {
  struct Case {
    std::string_view text;
    std::string_view marked;
  };
  // The mark goes at the start of the text and after each newline that has more text behind it.
  // Empty lines get it too, but a final newline opens no new line, and empty text stays empty.
  const Case cases[] = {
      {"", ""},
      {"one line\n", "<3>one line\n"},
      {"no newline", "<3>no newline"},
      {"parse config: yaml: unmarshal errors:\n  line 3: cannot unmarshal\n",
       "<3>parse config: yaml: unmarshal errors:\n<3>  line 3: cannot unmarshal\n"},
      {"\n panic: boom\n \n", "<3>\n<3> panic: boom\n<3> \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(withErrorPriority(c.text), c.marked) << c.text;
}

TEST(ErrorPriority, OnlyReportsAndFatalLinesCarryIt) {
  CapturedLog captured;
  Logger logger(captured.fd());
  logger.neverBlock(StallPolicy{.errorPriorityPrefix = true});
  logger.print("Server listening on port 8080");
  // A report is written as it stands, without a time prefix, and here each of its lines is marked;
  // the printed line above keeps its time and gets no mark.
  logger.report("\n panic: boom\n \n");
  std::string text = captured.contents();
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9/]{10} [0-9:]{8} Server listening on port 8080\n"
                                                "<3>\n<3> panic: boom\n<3> \n")))
      << text;

  CapturedLog plain;
  Logger unmarked(plain.fd());
  unmarked.report("\n panic: boom\n");
  EXPECT_EQ(plain.contents(), "\n panic: boom\n") << "without the policy, today's bytes";
}

TEST(ErrorPriorityDeathTest, AFatalLineOfSeveralLinesCarriesItOnEach) {
  auto dieMarked = [] {
    Logger logger(STDERR_FILENO);
    logger.neverBlock(StallPolicy{.errorPriorityPrefix = true});
    // The message holds two lines but one time: the mark comes before the time on the first line
    // and alone on the second.
    logger.fatal("Failed to load config: parse config: yaml: unmarshal errors:\n  line 3: cannot unmarshal");
  };
  EXPECT_EXIT(dieMarked(), ::testing::ExitedWithCode(1),
              "^<3>[0-9/]{10} [0-9:]{8} Failed to load config: parse config: yaml: unmarshal errors:\n"
              "<3>  line 3: cannot unmarshal\n$");
}

// Sets one environment variable for a scope, or unsets it when value is empty, then restores what
// was there. The name is kept as a pointer, so it must outlive the guard; a string literal does.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value->c_str(), 1); else unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (saved_) setenv(name_, saved_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(JournalStream, IsTheStreamWhoseDeviceAndInodeTheVariableNames) {
  CapturedLog file;
  CapturedLog other;
  // Builds the form the variable is expected to have, device and inode in decimal with a colon
  // between them.
  auto named = [](int fd) {
    struct stat status {};
    fstat(fd, &status);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  };
  struct Case {
    std::optional<std::string> value;
    bool journal;
  };
  // Only the exact pair of this very file counts. An unset or empty variable, another file's pair,
  // a missing device or inode, extra text after the inode and non-numbers must all give false.
  const Case cases[] = {
      {named(file.fd()), true},
      {std::nullopt, false},
      {named(other.fd()), false},
      {"", false},
      {"12", false},
      {named(file.fd()) + ":1", false},
      {":" + named(file.fd()).substr(named(file.fd()).find(':') + 1), false},
      {"x:y", false},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the variable is back at its old value before the next one is
    // set.
    ScopedEnvironment journal("JOURNAL_STREAM", c.value);
    EXPECT_EQ(isJournalStream(file.fd()), c.journal) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vantorel::log
