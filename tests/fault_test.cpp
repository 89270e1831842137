// The real binary under faults an operator meets in the field: a burst of
// well- and ill-behaved clients, slow clients, no descriptors left, and a
// signal while requests are in flight. Every test talks to 127.0.0.1 only
// and is bounded in connections and time.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/client_swarm.hpp"
#include "tests/support/hub_process.hpp"
#include "tests/support/process_figures.hpp"
#include "tests/support/split_lines.hpp"
#include "tests/support/started_hub.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The hub's whole-head limit: request line and fields.
constexpr std::size_t headLimit = 1048576 + 4096;

constexpr std::string_view healthBody = R"({"status":"ok"})";

std::string health(std::string_view id, std::string_view fields = {}) {
  return "GET /health HTTP/1.1\r\nHost: hub\r\nX-Request-Id: " + std::string(id) + "\r\n" + std::string(fields) +
         "\r\n";
}

// Starts the hub and waits until it answers /health.
bool startedAndAnswering(RunningHub& hub, unsigned short port) {
  if (!waitForListening(hub, port)) return false;
  for (int attempt = 0; attempt < 200; ++attempt) {
    Connection client(port);
    if (client.connected() && client.send(health("ready", "Connection: close\r\n"))) {
      if (client.readUntilClosed(3s).bytes.ends_with(healthBody)) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One /health exchange on a new connection; whether the whole answer came
// within limit.
bool answersHealth(unsigned short port, std::string_view id, std::chrono::milliseconds limit) {
  Connection client(port);
  if (!client.connected() || !client.send(health(id, "Connection: close\r\n"))) return false;
  std::string answer = client.readUntilClosed(limit).bytes;
  return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with(std::string("\r\n\r\n") + std::string(healthBody));
}

// After a fault: the hub answers /health, and SIGTERM ends it with status 0.
void expectAnswersThenExitsCleanly(RunningHub& hub, unsigned short port) {
  EXPECT_TRUE(answersHealth(port, "after", 5s));
  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitStatus, 0);
}

// The identifier of each request log line, in order.
std::vector<std::string> loggedIds(const std::string& out) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[([^\]]*)\] "GET http://hub/health HTTP/1\.1" )"
                               R"(from 127\.0\.0\.1:\d+ - 200 15B in \S+)");
  std::vector<std::string> ids;
  for (const std::string& text : splitLines(out)) {
    std::smatch parts;
    ids.push_back(std::regex_match(text, parts, line) ? parts[1].str() : "unexpected line: " + text);
  }
  return ids;
}

// Complete HTTP/1.1 responses at the start of a byte stream, framed by
// their Content-Length; what follows the last complete one is left in rest.
struct Responses {
  std::vector<std::string> heads;
  std::vector<std::string> bodies;
  std::string_view rest;
};

Responses splitResponses(std::string_view stream) {
  Responses result;
  for (;;) {
    std::size_t headEnd = stream.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) break;
    std::string_view head = stream.substr(0, headEnd + 4);
    std::size_t field = head.find("\r\nContent-Length: ");
    if (field == std::string_view::npos) break;
    std::size_t length = std::stoul(std::string(head.substr(field + 18, head.find("\r\n", field + 2) - field - 18)));
    if (stream.size() < head.size() + length) break;
    result.heads.emplace_back(head);
    result.bodies.emplace_back(stream.substr(head.size(), length));
    stream.remove_prefix(head.size() + length);
  }
  result.rest = stream;
  return result;
}

unsigned cpusOfThisProcess() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 2u;
}

// The hub's resident set when idle, in KiB, after every connection thread
// has served a request; -1 when a request went unanswered or it cannot be
// read.
long idleKilobytes(RunningHub& hub, unsigned short port) {
  for (unsigned i = 0; i < 4 * cpusOfThisProcess(); ++i) {
    if (!answersHealth(port, "warm-" + std::to_string(i), 5s)) return -1;
  }
  std::this_thread::sleep_for(200ms);
  return residentKilobytes(hub.pid()).value_or(-1);
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// A burst of 2000 connections at once.

TEST(Faults, BurstOfGoodAndIllBehavedClientsLeavesTheHubServingAndItsMemoryBack) {
  constexpr std::size_t connections = 2000;
  ASSERT_TRUE(raiseOpenFileLimit(2 * connections + 256)) << "the test needs descriptors for its connections";
  auto started = startedHub();
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(startedAndAnswering(hub, port)) << hub.standardError();

  // The idle figures, after every connection thread has served a request.
  long idleRss = idleKilobytes(hub, port);
  std::size_t idleFds = openDescriptors(hub.pid()).value_or(0);
  ASSERT_GT(idleRss, 0);

  enum class Kind { Good, HalfHead, OversizedHead, Garbage, ResetAfterRequest, ResetAtOnce, ResetMidHead };
  // Out of every ten connections.
  const Kind mix[10] = {Kind::Good,          Kind::Good,    Kind::Good,    Kind::Good,
                        Kind::Good,          Kind::HalfHead, Kind::OversizedHead, Kind::Garbage,
                        Kind::ResetAfterRequest, Kind::ResetAtOnce};
  const std::string oversized = "GET /health HTTP/1.1\r\nHost: hub\r\nX-Filler: " + std::string(headLimit, 'f') + "\r\n\r\n";
  const std::string halfHead = "GET /health HTTP/1.1\r\nHost: hub\r\nX-Requ";
  std::string garbage(4096, '\0');
  std::mt19937 random(7);
  for (char& c : garbage) c = static_cast<char>(random());
  garbage[0] = '\x16';  // what a TLS client sends first

  std::vector<std::string> requests(connections);
  std::vector<Kind> kinds(connections);
  std::vector<SwarmClient> clients(connections);
  for (std::size_t i = 0; i < connections; ++i) {
    kinds[i] = mix[i % 10];
    if (kinds[i] == Kind::ResetAtOnce && i % 20 >= 10) kinds[i] = Kind::ResetMidHead;
    SwarmClient& c = clients[i];
    switch (kinds[i]) {
      case Kind::Good:
        requests[i] = health("burst-" + std::to_string(i), "Connection: close\r\n");
        c.bytes = requests[i];
        break;
      case Kind::HalfHead:
        c.bytes = halfHead;
        c.then = SwarmClient::Then::Hold;
        break;
      case Kind::OversizedHead:
        c.bytes = oversized;
        break;
      case Kind::Garbage:
        c.bytes = garbage;
        break;
      case Kind::ResetAfterRequest:
        requests[i] = health("reset-" + std::to_string(i));
        c.bytes = requests[i];
        c.then = SwarmClient::Then::Reset;
        break;
      case Kind::ResetAtOnce:
        c.then = SwarmClient::Then::Reset;
        break;
      case Kind::ResetMidHead:
        c.bytes = halfHead;
        c.then = SwarmClient::Then::Reset;
        break;
    }
  }

  // /health is probed on connections of its own throughout the burst.
  std::atomic<bool> bursting{true};
  std::atomic<int> probes{0};
  std::atomic<int> unanswered{0};
  std::atomic<long> peakRss{0};
  std::thread prober([&] {
    while (bursting.load()) {
      int n = probes.fetch_add(1);
      if (!answersHealth(port, "probe-" + std::to_string(n), 10s)) unanswered.fetch_add(1);
      long rss = residentKilobytes(hub.pid()).value_or(0);
      if (rss > peakRss.load()) peakRss.store(rss);
      std::this_thread::sleep_for(20ms);
    }
  });
  auto burstStart = Clock::now();
  bool settled = runSwarm(clients, port, 60s);
  auto burstTime = Clock::now() - burstStart;
  bursting.store(false);
  prober.join();
  ASSERT_TRUE(settled) << "the burst did not settle within its limit";
  EXPECT_EQ(unanswered.load(), 0) << "of " << probes.load() << " probes of /health during the burst";

  std::map<std::string, int> outcomes;
  std::set<std::string> goodIds;
  for (std::size_t i = 0; i < connections; ++i) {
    const SwarmClient& c = clients[i];
    ASSERT_TRUE(c.connected) << "connection " << i << ": " << std::strerror(c.error);
    switch (kinds[i]) {
      case Kind::Good: {
        SCOPED_TRACE("good request " + std::to_string(i));
        EXPECT_EQ(c.error, 0) << std::strerror(c.error);
        EXPECT_TRUE(c.endOfStream);
        Responses answer = splitResponses(c.received);
        ASSERT_EQ(answer.heads.size(), 1u) << c.received;
        EXPECT_TRUE(answer.heads[0].starts_with("HTTP/1.1 200 OK\r\n")) << answer.heads[0];
        EXPECT_EQ(answer.bodies[0], healthBody);
        EXPECT_TRUE(answer.rest.empty());
        goodIds.insert("burst-" + std::to_string(i));
        break;
      }
      case Kind::OversizedHead:
        // The refusal is sent before the whole head has arrived; the
        // client may see it, or only the reset of a socket closed with its
        // bytes unread.
        EXPECT_TRUE(c.received.empty() || c.received.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
            << c.received.substr(0, 200);
        ++outcomes[c.received.empty() ? "oversized: reset without answer" : "oversized: 431"];
        break;
      case Kind::Garbage:
        EXPECT_TRUE(c.received.empty() || c.received.starts_with("HTTP/1.1 400 Bad Request\r\n"))
            << c.received.substr(0, 200);
        ++outcomes[c.received.empty() ? "garbage: closed without answer" : "garbage: 400"];
        break;
      default:
        break;
    }
  }

  // Every descriptor of the burst is given back once its clients are gone.
  std::size_t fds = 0;
  for (auto limit = Clock::now() + 10s; Clock::now() < limit; std::this_thread::sleep_for(50ms)) {
    fds = openDescriptors(hub.pid()).value_or(0);
    if (fds <= idleFds) break;
  }
  EXPECT_LE(fds, idleFds) << "descriptors after the burst, idle " << idleFds;

  // Memory: what the burst took is given back, apart from a few MiB of
  // allocator caches. Under AddressSanitizer freed memory sits in its
  // quarantine, so the figure says nothing about the hub there.
  long afterRss = 0;
  constexpr long allowedKilobytes = 16 * 1024;
  for (auto limit = Clock::now() + 10s; Clock::now() < limit; std::this_thread::sleep_for(100ms)) {
    afterRss = residentKilobytes(hub.pid()).value_or(0);
    if (afterRss <= idleRss + allowedKilobytes) break;
  }
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(afterRss, idleRss + allowedKilobytes) << "KiB resident after the burst; idle " << idleRss;
#endif
  std::printf("burst: %zu connections in %.2f s; RSS idle %ld KiB, peak %ld KiB, after %ld KiB; fds idle %zu, after "
              "%zu; %d probes\n",
              connections, std::chrono::duration<double>(burstTime).count(), idleRss, peakRss.load(), afterRss,
              idleFds, fds, probes.load());
  for (const auto& [what, n] : outcomes) std::printf("burst: %s: %d\n", what.c_str(), n);

  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitStatus, 0);
  // One request log line for each good request and each probe; a request
  // reset after it was sent may or may not have been read; nothing else
  // reaches the log.
  std::map<std::string, int> logged;
  for (const std::string& id : loggedIds(finished->standardOutput)) {
    if (id.starts_with("reset-") || id.starts_with("warm-") || id == "ready") continue;
    ++logged[id];
  }
  for (const std::string& id : goodIds) {
    EXPECT_EQ(logged[id], 1) << id;
    logged.erase(id);
  }
  for (int n = 0; n < probes.load(); ++n) {
    EXPECT_EQ(logged["probe-" + std::to_string(n)], 1) << "probe " << n;
    logged.erase("probe-" + std::to_string(n));
  }
  for (const auto& [id, n] : logged) ADD_FAILURE() << n << " x " << id;
}

// Bodies that no handler reads are not held: 64 clients each sending a
// body of nearly a MiB to a route that answers without reading it cost the
// hub little more than their heads.
TEST(Faults, LargeBodiesThatNoHandlerReadsAreNotHeldInMemory) {
  constexpr std::size_t connections = 64;
  constexpr std::size_t bodySize = 1048576 - 1024;
  ASSERT_TRUE(raiseOpenFileLimit(2 * connections + 256));
  auto started = startedHub();
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(startedAndAnswering(hub, port)) << hub.standardError();
  long idleRss = idleKilobytes(hub, port);
  ASSERT_GT(idleRss, 0);

  const std::string upload = "POST /health HTTP/1.1\r\nHost: hub\r\nX-Request-Id: upload\r\nContent-Length: " +
                             std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'u');
  std::vector<SwarmClient> clients(connections);
  for (SwarmClient& c : clients) c.bytes = upload;
  std::atomic<bool> running{true};
  std::atomic<long> peakRss{0};
  std::thread sampler([&] {
    while (running.load()) {
      peakRss.store(std::max(peakRss.load(), residentKilobytes(hub.pid()).value_or(0)));
      std::this_thread::sleep_for(5ms);
    }
  });
  bool done = runSwarm(clients, port, 30s);
  running.store(false);
  sampler.join();
  EXPECT_TRUE(done) << "the swarm did not finish";
  int answered = 0;
  for (const SwarmClient& c : clients) {
    if (c.received.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) ++answered;
  }
  EXPECT_EQ(answered, static_cast<int>(connections));
  // A connection reads a body nobody wants in pieces of a few KiB.
#if !defined(__SANITIZE_ADDRESS__)
  constexpr long allowedKilobytes = 16 * 1024;
  EXPECT_LE(peakRss.load(), idleRss + allowedKilobytes) << "KiB at the peak; idle " << idleRss;
#endif
  std::printf("unread bodies: %zu x %zu B; RSS idle %ld KiB, peak %ld KiB; %d answered\n", connections, bodySize,
              idleRss, peakRss.load(), answered);
  expectAnswersThenExitsCleanly(hub, port);
}

// Clients that each send most of a head near the limit and stall: the
// memory their heads hold is bounded for the hub as a whole, those past the
// bound are answered 431 and closed, and /health is answered throughout.
TEST(Faults, StalledLargeHeadsHoldBoundedMemory) {
  constexpr int connections = 120;
  ASSERT_TRUE(raiseOpenFileLimit(2 * connections + 256));
  auto started = startedHub();
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(startedAndAnswering(hub, port)) << hub.standardError();
  long idleRss = idleKilobytes(hub, port);
  ASSERT_GT(idleRss, 0);

  const std::string partial = "GET /health HTTP/1.1\r\nHost: hub\r\nX-Fill: " + std::string(headLimit - 1024, 'h');
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < connections; ++i) {
    stalled.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(stalled.back()->connected()) << stalled.back()->error();
    // A refused one may be closed before all of it is sent.
    stalled.back()->send(partial, 2s);
  }
  std::this_thread::sleep_for(500ms);
  long heldRss = residentKilobytes(hub.pid()).value_or(0);
  EXPECT_TRUE(answersHealth(port, "beside-stalled", 5s)) << hub.standardError();
  int refused = 0;
  for (auto& connection : stalled) {
    std::string answer = connection->readUntil("431 Request Header Fields Too Large", 50ms).bytes;
    if (answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) ++refused;
  }
  EXPECT_GT(refused, 0) << "every stalled head was kept";
  EXPECT_LT(refused, connections) << "no stalled head was kept";
#if !defined(__SANITIZE_ADDRESS__)
  // The bound and what the hub holds besides.
  constexpr long allowedKilobytes = 48 * 1024;
  EXPECT_LE(heldRss, idleRss + allowedKilobytes) << "KiB with the heads held; idle " << idleRss;
#endif
  std::printf("stalled heads: %d x %zu B; RSS idle %ld KiB, with the heads held %ld KiB; %d refused\n", connections,
              partial.size(), idleRss, heldRss, refused);
  stalled.clear();
  expectAnswersThenExitsCleanly(hub, port);
}

// ---------------------------------------------------------------------------
// Slow clients.

// A client that sends its request a byte at a time is cut at the read
// time-out, counted from the start of the request, however steadily it
// sends: once in the head, once in a body the hub reads ahead.
TEST(Faults, TrickledRequestIsCutAtTheReadTimeout) {
  struct Case {
    std::string_view name;
    std::string start;  // sent at once; then one byte every tick, forever
    // What the client gets before the cut: a request whose head came whole
    // is answered at once, since no handler here reads a body.
    std::string_view answer;
  };
  const Case cases[] = {
      {"head", "GET /health HTTP/1.1\r\nHost: hub\r\nX-Request-Id: trickle-head\r\nX-Slow: ", ""},
      {"body", "POST /health HTTP/1.1\r\nHost: hub\r\nX-Request-Id: trickle-body\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  constexpr auto readTimeout = 1s;
  constexpr auto tick = 50ms;
  auto started = startedHub("read_timeout: 1s\n");
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(startedAndAnswering(hub, port)) << hub.standardError();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    Connection client(port, {.receiveBuffer = 65536});
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.send(c.start));
    bool cut = false;
    std::string received;
    while (!cut && Clock::now() - start < readTimeout + 5s) {
      testing::Event event = client.receive(received, Clock::now() + tick);
      if (event != testing::Event::TimedOut) {
        cut = event != testing::Event::Data;
        continue;
      }
      if (!client.send("a")) cut = true;
    }
    auto lasted = Clock::now() - start;
    client.close();
    EXPECT_TRUE(cut) << "still open after " << std::chrono::duration<double>(lasted).count() << " s";
    EXPECT_GE(lasted, readTimeout);
    EXPECT_LT(lasted, readTimeout + 4s);
    if (c.answer.empty()) {
      EXPECT_EQ(received, "") << "a request cut by its read time-out gets no answer";
    } else {
      EXPECT_TRUE(received.starts_with(c.answer)) << received;
      EXPECT_TRUE(received.ends_with("\r\n\r\n")) << "more than one answer: " << received;
    }
    std::printf("trickle %s: cut after %.3f s\n", std::string(c.name).c_str(),
                std::chrono::duration<double>(lasted).count());
  }
  EXPECT_TRUE(answersHealth(port, "after", 5s));
  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitStatus, 0);
  EXPECT_EQ(finished->standardOutput.find("trickle-head"), std::string::npos) << finished->standardOutput;
  EXPECT_NE(finished->standardOutput.find("[trickle-body] \"POST "), std::string::npos) << finished->standardOutput;
}

// Clients that pipeline requests and never read the answers, with a small
// receive buffer, fill the socket buffers until the hub cannot write. More
// of them than the hub has threads must not keep it from answering others,
// and each is closed at the write time-out.
TEST(Faults, ClientsThatNeverReadAreCutAtTheWriteTimeoutWithoutHoldingAThread) {
  constexpr auto writeTimeout = 2s;
  // On one CPU the hub serves with two threads.
  constexpr unsigned stuckClients = 3;
  ASSERT_TRUE(raiseOpenFileLimit(256));
  auto started = startedHub("write_timeout: 2s\n", HubOptions{.limits = {}, .cpus = 1, .keepStandardOutput = false});
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(startedAndAnswering(hub, port)) << hub.standardError();

  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += "GET /health HTTP/1.1\r\nHost: hub\r\n\r\n";
  const std::size_t requestSize = batch.size() / 1000;

  struct Stuck {
    Connection connection;
    std::size_t sent = 0;
    Clock::time_point lastProgress;
    bool stalled = false;
    Clock::duration cutAfter{};
    bool cut = false;
  };
  std::vector<Stuck> stuck(stuckClients);
  for (Stuck& s : stuck) {
    s.connection = Connection(port, {.receiveBuffer = 4096});
    ASSERT_TRUE(s.connection.connected()) << s.connection.error();
    s.lastProgress = Clock::now();
  }
  // Send to all of them until nothing more goes out for a while: the hub
  // has stopped reading because it cannot write.
  constexpr std::size_t sendLimit = 64 << 20;
  for (std::size_t stalled = 0; stalled < stuck.size();) {
    bool progress = false;
    for (Stuck& s : stuck) {
      if (s.stalled) continue;
      std::size_t offset = s.sent % batch.size();
      ssize_t n = send(s.connection.fd(), batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        s.sent += static_cast<std::size_t>(n);
        s.lastProgress = Clock::now();
        progress = true;
      }
      if (Clock::now() - s.lastProgress > 300ms || s.sent >= sendLimit) {
        s.stalled = true;
        ++stalled;
      }
    }
    if (!progress) std::this_thread::sleep_for(5ms);
  }
  for (const Stuck& s : stuck) ASSERT_LT(s.sent, sendLimit) << "the hub read everything: its writes never blocked";

  // Other clients are answered while every one of those is still stuck.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answersHealth(port, "other-" + std::to_string(i), 10s)) << i;
  for (const Stuck& s : stuck) {
    pollfd probe{s.connection.fd(), POLLRDHUP, 0};
    EXPECT_EQ(poll(&probe, 1, 0), 0) << "a stuck client was cut before the others were answered";
  }

  // The hub works through the requests it has buffered until its writes
  // block; each is cut a write time-out after it read its last request.
  // The hub's close with requests unread resets the connection, which
  // shows at once although answers wait unread in the receive buffer.
  auto watchLimit = Clock::now() + writeTimeout + 20s;
  for (std::size_t open = stuck.size(); open > 0 && Clock::now() < watchLimit;) {
    std::vector<pollfd> watched;
    for (const Stuck& s : stuck) watched.push_back({s.cut ? -1 : s.connection.fd(), POLLRDHUP, 0});
    if (poll(watched.data(), watched.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < stuck.size(); ++i) {
      if (watched[i].revents == 0) continue;
      stuck[i].cut = true;
      stuck[i].cutAfter = Clock::now() - stuck[i].lastProgress;
      --open;
    }
  }
  for (std::size_t i = 0; i < stuck.size(); ++i) {
    SCOPED_TRACE("stuck client " + std::to_string(i));
    Stuck& s = stuck[i];
    testing::Received drained = s.connection.readUntilClosed(10s);
    s.connection.close();
    EXPECT_TRUE(s.cut) << "not cut within the write time-out and 20 s";
    EXPECT_TRUE(drained.ended()) << "not closed";
    std::size_t answered = count(drained.bytes, "HTTP/1.1 200 OK\r\n");
    EXPECT_LT(answered, s.sent / requestSize) << "every request was answered: the buffers never filled";
    std::printf("never-reading client %zu: sent %zu B (%zu requests), received %zu B (%zu answers), cut %.3f s after "
                "its last request went out\n",
                i, s.sent, s.sent / requestSize, drained.bytes.size(), answered,
                std::chrono::duration<double>(s.cutAfter).count());
  }
  std::printf("never-reading clients: %zu requests answered by the hub in all\n", hub.standardOutputLines());
  expectAnswersThenExitsCleanly(hub, port);
}

// ---------------------------------------------------------------------------
// No descriptors left.

// Connections up to the hub's descriptor limit make accepting fail; the
// hub says so, pauses 5 ms, doubles the pause up to 1 s, and accepts again
// once descriptors are free, starting again from 5 ms the next time.
TEST(Faults, AcceptFailsWhenDescriptorsRunOutAndRecoversWhenTheyAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks whether memory can be read through a pipe
  // of its own; in a process with no descriptor left that fails, and its
  // type check then reports a valid object (Asio's error category, the first
  // time an end of stream is seen) as one with an invalid vptr.
  GTEST_SKIP() << "a sanitized hub needs free descriptors for its own checks";
#endif
  constexpr rlim_t hubDescriptors = 128;
  ASSERT_TRUE(raiseOpenFileLimit(4096));
  // Two CPUs, so that the descriptors the hub's threads hold are the same
  // on every machine.
  auto started = startedHub("", HubOptions{.limits = {{RLIMIT_NOFILE, {hubDescriptors, hubDescriptors}}}, .cpus = 2});
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(startedAndAnswering(hub, port)) << hub.standardError();
  const std::string acceptError = "http: Accept error: accept tcp :" + std::to_string(port) +
                                  ": too many open files; retrying in ";

  auto exhaust = [&](std::vector<std::unique_ptr<Connection>>& held, std::size_t errorsBefore) {
    for (int i = 0; i < 2000; ++i) {
      held.push_back(std::make_unique<Connection>(port));
      if (!held.back()->connected()) return false;
      if (i % 8 == 7) {
        std::this_thread::sleep_for(5ms);
        if (count(hub.standardError(), acceptError) > errorsBefore) return true;
      }
    }
    return false;
  };

  std::vector<std::unique_ptr<Connection>> held;
  ASSERT_TRUE(exhaust(held, 0)) << hub.standardError();
  std::size_t openedFirst = held.size();
  // Long enough for the pause to reach its ceiling: 5 ms + ... + 640 ms,
  // then 1 s.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(answersHealth(port, "while-exhausted", 300ms)) << "answered with no descriptor left";
  // A client that sends its request and resets the connection while it
  // waits to be accepted: its request may still be read, and is then
  // logged with the client's address.
  std::vector<SwarmClient> resetting(4);
  std::vector<std::string> resetRequests;
  for (std::size_t i = 0; i < resetting.size(); ++i) resetRequests.push_back(health("waiting-" + std::to_string(i)));
  for (std::size_t i = 0; i < resetting.size(); ++i) {
    resetting[i].bytes = resetRequests[i];
    resetting[i].then = SwarmClient::Then::Reset;
  }
  EXPECT_TRUE(runSwarm(resetting, port, 5s));
  held.clear();
  EXPECT_TRUE(answersHealth(port, "recovered", 5s)) << "not serving again once descriptors were free";

  std::size_t errorsFirst = count(hub.standardError(), acceptError);
  std::vector<std::unique_ptr<Connection>> again;
  ASSERT_TRUE(exhaust(again, errorsFirst)) << hub.standardError();
  std::this_thread::sleep_for(100ms);
  again.clear();
  EXPECT_TRUE(answersHealth(port, "recovered-again", 5s));

  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitStatus, 0);
  std::size_t resetLogged = 0;
  for (const std::string& id : loggedIds(finished->standardOutput)) {
    // The probe that went unanswered was read once the hub could accept it.
    EXPECT_TRUE(id == "ready" || id == "while-exhausted" || id.starts_with("recovered") || id.starts_with("waiting-"))
        << id;
    if (id.starts_with("waiting-")) ++resetLogged;
  }
  std::vector<std::string> messages = logMessages(finished->standardError);
  const std::vector<std::string> before = {"Vantorel hub starting...", "Running migrations for vantorel.db...",
                                           "Migrations complete", "Database open: vantorel.db",
                                           "Server listening on port " + std::to_string(port)};
  ASSERT_GT(messages.size(), before.size() + 1) << finished->standardError;
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 5), before);
  EXPECT_EQ(messages.back(), "Shutting down server...");
  // The pauses of each exhaustion: 5ms, 10ms, ... doubling, then 1s.
  std::vector<std::vector<std::string>> rounds;
  for (std::size_t i = before.size(); i + 1 < messages.size(); ++i) {
    ASSERT_TRUE(messages[i].starts_with(acceptError)) << messages[i];
    std::string pause = messages[i].substr(acceptError.size());
    if (pause == "5ms") rounds.emplace_back();
    ASSERT_FALSE(rounds.empty()) << "first pause " << pause;
    rounds.back().push_back(pause);
  }
  ASSERT_EQ(rounds.size(), 2u) << finished->standardError;
  const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  ASSERT_GE(rounds[0].size(), doubling.size() + 1) << finished->standardError;
  for (std::size_t i = 0; i < rounds[0].size(); ++i) {
    EXPECT_EQ(rounds[0][i], i < doubling.size() ? doubling[i] : "1s") << "pause " << i;
  }
  for (std::size_t i = 0; i < rounds[1].size(); ++i) EXPECT_EQ(rounds[1][i], doubling[std::min(i, doubling.size() - 1)]);
  std::printf("descriptors: limit %zu, %zu connections until accept failed, %zu accept errors in the first round, "
              "%zu in the second; %zu of %zu requests reset before they were accepted were served\n",
              static_cast<std::size_t>(hubDescriptors), openedFirst, rounds[0].size(), rounds[1].size(), resetLogged,
              resetting.size());
}

// A hub started with the usual low soft limit takes the hard one: more
// connections than the soft limit allows are served, and so is /health.
TEST(Faults, ALowSoftDescriptorLimitIsRaisedToTheHardOne) {
  constexpr rlim_t soft = 64;
  constexpr rlim_t hard = 1024;
  constexpr int connections = 200;
  ASSERT_TRUE(raiseOpenFileLimit(2 * connections + 256));
  auto started = startedHub("", HubOptions{.limits = {{RLIMIT_NOFILE, {soft, hard}}}, .cpus = 2});
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(startedAndAnswering(hub, port)) << hub.standardError();
  rlimit limit{};
  ASSERT_EQ(prlimit(hub.pid(), RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard);
  // Connections that send nothing, each holding a descriptor of the hub's.
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < connections; ++i) {
    held.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(held.back()->connected()) << held.back()->error();
  }
  EXPECT_TRUE(answersHealth(port, "beside-held", 5s)) << hub.standardError();
  held.back()->send(health("last-held", "Connection: close\r\n"));
  EXPECT_TRUE(held.back()->readUntilClosed(5s).bytes.ends_with(healthBody)) << hub.standardError();
  EXPECT_EQ(hub.standardError().find("Accept error"), std::string::npos) << hub.standardError();
  held.clear();
  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitStatus, 0) << finished->standardError;
}

// The limit lowered under a hub that is already serving, before most of its
// threads have taken a connection: each thread's event loop was made whole
// at start-up, so running out of descriptors makes accepting fail and pause
// as above, and the hub serves again once the clients have gone.
TEST(Faults, DescriptorsRunningOutUnderARunningHubLeaveItServing) {
#if defined(__SANITIZE_ADDRESS__)
  // As above: the sanitizers' own checks need free descriptors.
  GTEST_SKIP() << "a sanitized hub needs free descriptors for its own checks";
#endif
  constexpr int connections = 64;
  constexpr rlim_t headroom = 4;
  ASSERT_TRUE(raiseOpenFileLimit(1024));
  // Four threads, of which the start-up probe reaches one and the accept
  // waiting after it a second: two have not yet touched a connection.
  auto started = startedHub("", HubOptions{.limits = {}, .cpus = 4});
  auto& [dir, port, hub, listened] = *started;
  ASSERT_TRUE(startedAndAnswering(hub, port)) << hub.standardError();
  const std::string acceptError = "http: Accept error: accept tcp :" + std::to_string(port) +
                                  ": too many open files; retrying in ";

  std::optional<std::size_t> open = openDescriptors(hub.pid());
  ASSERT_TRUE(open);
  rlimit limit{};
  ASSERT_EQ(prlimit(hub.pid(), RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
  limit.rlim_cur = *open + headroom;
  ASSERT_EQ(prlimit(hub.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(clients.back()->connected()) << clients.back()->error() << "\n" << hub.standardError();
    ASSERT_TRUE(clients.back()->send(health("held-" + std::to_string(i))));
  }
  ASSERT_TRUE(hub.waitForError(acceptError, 5s)) << hub.standardError();
  std::size_t answered = 0;
  for (auto& client : clients) {
    if (client->readUntil(healthBody, 20ms).bytes.ends_with(healthBody)) ++answered;
  }
  EXPECT_GT(answered, 0u) << "no connection was served within the lowered limit";
  EXPECT_LT(answered, clients.size()) << "the lowered limit never took effect";
  // Asserted: signalling a hub that has been waited for is not safe.
  ASSERT_FALSE(hub.wait(0ms).has_value()) << "the hub ended:\n" << hub.standardError();
  clients.clear();
  EXPECT_TRUE(answersHealth(port, "recovered", 5s)) << "not serving again once descriptors were free\n"
                                                    << hub.standardError();

  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exitStatus, 0) << finished->standardError;
  EXPECT_EQ(finished->signal, 0) << finished->standardError;
  std::vector<std::string> messages = logMessages(finished->standardError);
  const std::string listening = "Server listening on port " + std::to_string(port);
  auto first = std::find(messages.begin(), messages.end(), listening);
  ASSERT_NE(first, messages.end()) << finished->standardError;
  ASSERT_GE(messages.end() - first, 3) << finished->standardError;
  EXPECT_EQ(*(first + 1), acceptError + "5ms");
  for (auto it = first + 1; it + 1 != messages.end(); ++it) EXPECT_TRUE(it->starts_with(acceptError)) << *it;
  EXPECT_EQ(messages.back(), "Shutting down server...");
  std::printf("descriptors lowered under a running hub: %zu open, limit %zu; %zu of %d connections served while "
              "exhausted, %td accept errors\n",
              *open, static_cast<std::size_t>(limit.rlim_cur), answered, connections, messages.end() - first - 2);
}

// ---------------------------------------------------------------------------
// A signal with requests in flight.

// Keep-alive clients asking one request after another, and clients that
// pipeline many requests and read their answers slowly. After SIGTERM every
// request the hub has logged, that is every request whose head it read,
// has reached its client whole, and the hub exits 0 with its database
// closed cleanly.
TEST(Faults, SigtermUnderLoadAnswersEveryRequestItReadAndClosesTheDatabase) {
  constexpr int sequentialClients = 48;
  constexpr int pipeliningClients = 16;
  constexpr int pipelined = 20000;
  ASSERT_TRUE(raiseOpenFileLimit(1024));
  auto started = startedHub();
  auto& [dir, port, hub, listening] = *started;
  ASSERT_TRUE(startedAndAnswering(hub, port)) << hub.standardError();

  struct Outcome {
    std::string received;  // every byte, in order
    bool ended = false;
  };
  std::vector<Outcome> outcomes(sequentialClients + pipeliningClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < sequentialClients; ++c) {
    clients.emplace_back([&, c] {
      Connection client(port, {.receiveBuffer = 65536});
      if (!client.connected()) return;
      Outcome& outcome = outcomes[c];
      for (int n = 0;; ++n) {
        if (!client.send(health("seq" + std::to_string(c) + "-" + std::to_string(n)))) break;
        std::size_t before = outcome.received.size();
        Responses answers;
        bool ended = false;
        auto deadline = Clock::now() + 10s;
        while (!ended && Clock::now() < deadline) {
          answers = splitResponses(std::string_view(outcome.received).substr(before));
          if (!answers.heads.empty()) break;
          testing::Event got = client.receive(outcome.received, Clock::now() + 1s);
          ended = got == testing::Event::Closed || got == testing::Event::Reset;
        }
        if (ended || answers.heads.empty() || answers.heads[0].find("Connection: close\r\n") != std::string::npos) {
          if (!ended) ended = client.readUntilClosed(10s).ended();
          outcome.ended = ended;
          break;
        }
      }
    });
  }
  for (int p = 0; p < pipeliningClients; ++p) {
    clients.emplace_back([&, p] {
      Connection client(port, {.receiveBuffer = 8192});
      if (!client.connected()) return;
      int fd = client.fd();
      Outcome& outcome = outcomes[sequentialClients + p];
      std::string requests;
      for (int n = 0; n < pipelined; ++n) requests += health("pipe" + std::to_string(p) + "-" + std::to_string(n));
      std::size_t sent = 0;
      auto deadline = Clock::now() + 20s;
      while (Clock::now() < deadline) {
        if (sent < requests.size()) {
          ssize_t n = send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) sent += static_cast<std::size_t>(n);
          else if (errno != EAGAIN) sent = requests.size();
        }
        // A slow reader: a few KiB at a time.
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10) <= 0) continue;
        char buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          outcome.ended = true;
          break;
        }
        outcome.received.append(buffer, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(20ms);
      }
      client.close();
    });
  }

  // Signal once traffic flows on every client.
  auto waitStart = Clock::now();
  while (hub.standardOutputLines() < 20000 && Clock::now() - waitStart < 10s) std::this_thread::sleep_for(5ms);
  std::size_t linesAtSignal = hub.standardOutputLines();
  auto signalled = Clock::now();
  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait(15s);
  auto exitAfter = Clock::now() - signalled;
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(finished) << "no exit after SIGTERM";
  EXPECT_EQ(finished->exitStatus, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vantorel.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantorel.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantorel.db-shm"));
  std::vector<std::string> messages = logMessages(finished->standardError);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Shutting down server...") << finished->standardError;

  // Per client, the logged requests are its first n, and n whole answers
  // reached it, nothing cut off after them.
  std::map<std::string, int> loggedPerClient;
  for (const std::string& id : loggedIds(finished->standardOutput)) {
    if (id == "ready") continue;
    std::size_t dash = id.rfind('-');
    ASSERT_NE(dash, std::string::npos) << id;
    std::string client = id.substr(0, dash);
    EXPECT_EQ(std::stoi(id.substr(dash + 1)), loggedPerClient[client]) << id << " out of order";
    ++loggedPerClient[client];
  }
  std::size_t answeredAfterSignal = 0;
  std::size_t lostAnswers = 0;
  int pipelinesCutShort = 0;
  for (std::size_t c = 0; c < outcomes.size(); ++c) {
    std::string name = c < sequentialClients ? "seq" + std::to_string(c) : "pipe" + std::to_string(c - sequentialClients);
    SCOPED_TRACE(name);
    Responses answers = splitResponses(outcomes[c].received);
    EXPECT_TRUE(outcomes[c].ended) << "the connection was not closed";
    EXPECT_EQ(answers.rest, "") << "an answer was cut off";
    for (const std::string& body : answers.bodies) EXPECT_EQ(body, healthBody);
    int logged = loggedPerClient[name];
    EXPECT_EQ(static_cast<int>(answers.heads.size()), logged) << "answers received against requests logged";
    if (static_cast<int>(answers.heads.size()) < logged) lostAnswers += logged - answers.heads.size();
    if (c >= sequentialClients && answers.heads.size() < pipelined) ++pipelinesCutShort;
  }
  answeredAfterSignal = finished->standardOutput.empty() ? 0 : count(finished->standardOutput, "\n") - linesAtSignal;
  std::printf("sigterm: %d keep-alive and %d pipelining clients, %zu requests logged before the signal, %zu after; "
              "exit %.3f s after the signal; %zu logged answers lost; %d pipelines cut short\n",
              sequentialClients, pipeliningClients, linesAtSignal, answeredAfterSignal,
              std::chrono::duration<double>(exitAfter).count(), lostAnswers, pipelinesCutShort);
}

}  // namespace
}  // namespace vantorel::testing
