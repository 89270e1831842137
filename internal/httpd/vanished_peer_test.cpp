// A client that vanishes without a word, as a node does that loses its
// power: the server and the client sit in two network namespaces of their
// own joined by a virtual link, and the link goes down under a kept-alive
// connection. Needs root, iproute2's ip and util-linux's nsenter; skips,
// saying why, without them.
#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/httpd/server.hpp"
#include "tests/support/serving.hpp"

namespace vantorel::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* hubAddress = "10.213.7.1";
constexpr const char* nodeAddress = "10.213.7.2";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace of its own, held by a child process that waits in it
// until the holder goes. No name under /run/netns is made, so nothing of
// it outlives the test, not even a mount.
class HeldNamespace {
 public:
  HeldNamespace() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
      char made = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &made, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char made = 'n';
    if (child > 0 && ::read(ready[0], &made, 1) == 1 && made == 'y') pid_ = child;
    ::close(ready[0]);
    if (child > 0 && pid_ < 0) stop(child);
  }
  ~HeldNamespace() {
    if (pid_ > 0) stop(pid_);
  }
  HeldNamespace(const HeldNamespace&) = delete;
  HeldNamespace& operator=(const HeldNamespace&) = delete;

  bool made() const { return pid_ > 0; }
  std::string pid() const { return std::to_string(pid_); }
  std::string path() const { return "/proc/" + pid() + "/ns/net"; }
  // A command run in the namespace.
  std::string in(const std::string& command) const { return "nsenter -t " + pid() + " -n " + command; }

 private:
  static void stop(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  pid_t pid_ = -1;
};

// Two namespaces, the hub's and the node's, joined by a link whose node end
// can go down and up; gone with their holders.
class LinkedNamespaces {
 public:
  LinkedNamespaces() {
    std::string tag = std::to_string(::getpid());
    hubLink_ = "vh" + tag;
    nodeLink_ = "vn" + tag;
    ready_ = hub_.made() && node_.made() &&
             run("ip link add " + hubLink_ + " netns " + hub_.pid() + " type veth peer name " + nodeLink_ +
                 " netns " + node_.pid()) &&
             run(hub_.in("ip addr add " + std::string(hubAddress) + "/30 dev " + hubLink_)) &&
             run(node_.in("ip addr add " + std::string(nodeAddress) + "/30 dev " + nodeLink_)) &&
             run(hub_.in("ip link set " + hubLink_ + " up")) && nodeLinkUp(true);
  }
  LinkedNamespaces(const LinkedNamespaces&) = delete;
  LinkedNamespaces& operator=(const LinkedNamespaces&) = delete;

  bool ready() const { return ready_; }
  std::string hub() const { return hub_.path(); }
  std::string node() const { return node_.path(); }
  bool nodeLinkUp(bool up) { return run(node_.in("ip link set " + nodeLink_ + (up ? " up" : " down"))); }

 private:
  HeldNamespace hub_, node_;
  std::string hubLink_, nodeLink_;
  bool ready_ = false;
};

// While it lives, the calling thread is in the network namespace at path:
// sockets it makes, and threads it starts, belong there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& path)
      : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNamespace() {
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (home_ >= 0) ::close(home_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

// Waits up to wait for fd to be readable, then reads what there is: the
// bytes, "<closed>" at the end of the stream, or "<" and the error.
std::string receive(int fd, std::chrono::milliseconds wait) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return "<nothing>";
  std::array<char, 4096> bytes;
  ssize_t got = ::recv(fd, bytes.data(), bytes.size(), 0);
  if (got == 0) return "<closed>";
  if (got < 0) return std::string("<") + std::strerror(errno) + ">";
  return std::string(bytes.data(), static_cast<std::size_t>(got));
}

constexpr std::string_view request = "GET /probe HTTP/1.1\r\nHost: hub\r\n\r\n";

struct Case {
  const char* what;
  std::chrono::milliseconds away;  // how long the node's link is down
  bool heldOn;                     // whether the server still has the connection after
};

class VanishedPeer : public ::testing::TestWithParam<Case> {};

TEST_P(VanishedPeer, IsLetGoOnceItsKeepAliveProbesGoUnanswered) {
  const Case& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!run("command -v ip") || !run("command -v nsenter")) GTEST_SKIP() << "iproute2's ip or nsenter is not installed";
  LinkedNamespaces net;
  if (!net.ready()) GTEST_SKIP() << "network namespaces with a virtual link cannot be made here";

  Settings settings = testing::servingSettings([](ResponseWriter& writer, Request&) { writer.write("here"); });
  // No time-out of the server's own ends the connection: only the probes.
  settings.keepAliveProbes = {.idle = 1s, .interval = 1s, .count = 2};
  std::optional<testing::Serving> serving;
  {
    InNamespace inHub(net.hub());
    if (!inHub.entered()) GTEST_SKIP() << "cannot enter a network namespace here: " << std::strerror(errno);
    serving.emplace(std::move(settings));
  }
  unsigned short port = serving->awaitPort(3s);
  ASSERT_NE(port, 0) << "the server did not bind";

  int fd = -1;
  {
    InNamespace inNode(net.node());
    if (!inNode.entered()) GTEST_SKIP() << "cannot enter a network namespace here: " << std::strerror(errno);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_in hub{};
  hub.sin_family = AF_INET;
  hub.sin_port = htons(port);
  ::inet_pton(AF_INET, hubAddress, &hub.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&hub), sizeof hub), 0) << std::strerror(errno);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_NE(receive(fd, 3s).find("here"), std::string::npos);

  ASSERT_TRUE(net.nodeLinkUp(false));
  std::this_thread::sleep_for(c.away);
  ASSERT_TRUE(net.nodeLinkUp(true));
  // A connection the server still holds answers; one it let go is reset by
  // the hub's side when the node speaks again.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string after = receive(fd, 3s);
  if (c.heldOn) {
    EXPECT_NE(after.find("here"), std::string::npos) << after;
  } else {
    EXPECT_EQ(after.find("here"), std::string::npos) << after;
    EXPECT_NE(after, "<nothing>");
  }
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    ServerKeepAlive, VanishedPeer,
    ::testing::Values(
        // Idle 1 s, then two probes 1 s apart: let go after about 3 s.
        Case{"gone", 6000ms, false},
        // Back before the first probe went unanswered long enough.
        Case{"back", 300ms, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vantorel::httpd
