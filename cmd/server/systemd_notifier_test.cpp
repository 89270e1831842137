// What systemd hears from the hub, read from a notification socket of the
// test's own: ready with the bound port, watchdog pings only while every
// worker loop answers, stopping, and nothing after it.
#include "cmd/server/systemd_notifier.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/loopback.hpp"
#include "tests/support/serving.hpp"
#include "tests/support/signal.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using testing::Signal;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// The watchdog interval the tests give: pings every 200 ms, each once the
// workers have answered within 100 ms.
constexpr std::string_view watchdogUsec = "400000";

// The datagram socket that systemd would read.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.file("notify")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next message, if one comes within wait.
  std::optional<std::string> next(Milliseconds wait) {
    pollfd readable{fd_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char message[4096];
    ssize_t got = recv(fd_, message, sizeof message, 0);
    if (got < 0) return std::nullopt;
    return std::string(message, static_cast<std::size_t>(got));
  }

  // Reads until the message wanted arrives within wait; false if it does not.
  bool awaitMessage(std::string_view wanted, Milliseconds wait) {
    Clock::time_point deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
      std::optional<std::string> message = next(left);
      if (message && *message == wanted) return true;
    }
    return false;
  }

 private:
  testing::TemporaryDirectory dir_;
  std::string path_;
  int fd_ = -1;
};

// A server on two threads whose handler holds its thread until released,
// told to the notifier as the entry function does.
class SystemdNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    setenv("WATCHDOG_USEC", std::string(watchdogUsec).c_str(), 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  }

  void TearDown() override {
    if (serving) {
      release.raise();
      notifier->stopping();
      serving->server().shutdown(Clock::now() + 3s);
      EXPECT_TRUE(serving->await(5s).has_value()) << "listenAndServe did not return after shutdown";
    }
    notifier.reset();
    serving.reset();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }

  void serve() {
    notifier = std::make_unique<SystemdNotifier>();
    httpd::Settings settings = testing::servingSettings([this](httpd::ResponseWriter& writer, httpd::Request&) {
      entered.raise();
      release.await(10s);
      writer.write("released");
    });
    settings.onListening = [this](httpd::Server& listening) { notifier->ready(listening); };
    serving.emplace(std::move(settings));
  }

  std::string servingStatus() const { return "STATUS=Serving HTTP on port " + std::to_string(serving->server().port()); }

  NotifySocket socket;
  Signal entered, release;
  std::unique_ptr<SystemdNotifier> notifier;
  std::optional<testing::Serving> serving;
};

TEST_F(SystemdNotifierTest, PingsOnlyWhileEveryWorkerAnswers) {
  serve();
  std::optional<std::string> first = socket.next(3s);
  ASSERT_TRUE(first.has_value()) << "no READY=1";
  EXPECT_EQ(*first, "READY=1\n" + servingStatus());
  EXPECT_EQ(socket.next(2s), std::optional<std::string>("WATCHDOG=1"));
  EXPECT_EQ(socket.next(2s), std::optional<std::string>("WATCHDOG=1"));

  testing::Connection client(serving->server().port());
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send("GET /hold HTTP/1.1\r\nHost: test\r\n\r\n"));
  ASSERT_TRUE(entered.await(3s));
  ASSERT_TRUE(socket.awaitMessage("STATUS=A worker thread does not answer; watchdog pings withheld", 2s));
  // Five periods without a word: a manager with this interval would have
  // ended the hub by now.
  std::optional<std::string> during = socket.next(1000ms);
  EXPECT_FALSE(during.has_value()) << "sent while a worker was held: " << *during;

  release.raise();
  EXPECT_TRUE(client.readUntil("released", 3s).end == testing::Event::Data);
  EXPECT_EQ(socket.next(2s), std::optional<std::string>("WATCHDOG=1\n" + servingStatus()));
  EXPECT_EQ(socket.next(2s), std::optional<std::string>("WATCHDOG=1"));

  notifier->stopping();
  ASSERT_TRUE(socket.awaitMessage("STOPPING=1\nSTATUS=Shutting down: finishing running requests", 2s));
  std::optional<std::string> after = socket.next(600ms);
  EXPECT_FALSE(after.has_value()) << "sent after STOPPING=1: " << *after;
}

TEST_F(SystemdNotifierTest, WithoutAWatchdogOnlyReadyIsSent) {
  unsetenv("WATCHDOG_USEC");
  serve();
  std::optional<std::string> first = socket.next(3s);
  ASSERT_TRUE(first.has_value()) << "no READY=1";
  EXPECT_EQ(*first, "READY=1\n" + servingStatus());
  std::optional<std::string> more = socket.next(600ms);
  EXPECT_FALSE(more.has_value()) << "sent without a watchdog: " << *more;
}

}  // namespace
}  // namespace vantorel
