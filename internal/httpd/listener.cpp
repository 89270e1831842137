#include "internal/httpd/listener.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "internal/duration/duration.hpp"
#include "internal/httpd/accepted_socket.hpp"
#include "internal/httpd/connection.hpp"
#include "internal/httpd/server_state.hpp"
#include "internal/httpd/worker.hpp"
#include "internal/log/log.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The most connections one turn of a thread's accept loop takes; a thread
// alone, which never leaves connections to others, still serves its own
// between.
constexpr std::size_t acceptBatch = 32;


bool isTemporaryAcceptError(const error_code& error) {
  switch (error.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET:
    case ETIMEDOUT: case EINTR: case EAGAIN: case EPROTO: case EHOSTUNREACH: case ENETUNREACH:
      return error.category() == boost::system::system_category();
    default:
      return false;
  }
}

// The port of ":port", a number or a name from the services database.
std::expected<unsigned short, errors::Error> resolvePort(const std::string& address) {
  std::string listen = "listen tcp " + address + ": ";
  if (address.empty() || address[0] != ':') return std::unexpected(errors::Error(listen + "missing port"));
  std::string port = address.substr(1);
  bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    if (port.size() > 5 || std::stoul(port) > 65535) return std::unexpected(errors::Error(listen + "invalid port"));
    return static_cast<unsigned short>(std::stoul(port));
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr) {
    return std::unexpected(errors::Error(listen + "unknown port"));
  }
  return ntohs(static_cast<unsigned short>(found->s_port));
}

// "a.b.c.d:port" for IPv4 peers, also those that reach an IPv6 listener;
// "[address]:port" for IPv6 peers.
std::string formatPeer(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  char text[64];
  char* end = text;
  if (address.is_v6()) {
    // inet_ntop's text, as the standard writes IPv6 addresses.
    std::string v6 = address.to_string();
    *end++ = '[';
    end = std::copy(v6.begin(), v6.end(), end);
    *end++ = ']';
  } else {
    // By hand rather than through inet_ntop, which formats with sprintf.
    asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) *end++ = '.';
      end = std::to_chars(end, text + sizeof text, bytes[i]).ptr;
    }
  }
  *end++ = ':';
  end = std::to_chars(end, text + sizeof text, endpoint.port()).ptr;
  return std::string(text, end);
}

// Serves an accepted connection on the worker that accepted it. Making
// the connection, registering it and its coroutine take memory; without
// it the connection is closed and the error returned. remote is the
// address that accepting returned: asked for afterwards, the socket has
// none once the client has reset the connection.
error_code serveHere(ServerState& server, Worker& worker, tcp::socket socket, const tcp::endpoint& remote) {
  return resourceError([&] {
    auto connection = std::make_shared<Connection>(server, worker, std::move(socket), formatPeer(remote));
    asio::co_spawn(worker.loop(), Connection::serve(std::move(connection)), asio::detached);
  });
}

}  // namespace

std::string systemText(const error_code& error) { return errors::systemErrorText(error.value()); }

namespace {

// A listening socket bound to endpoint. The failing step ("socket", "bind",
// "listen") and its error, or none.
error_code setKeepAliveProbes(Listener& listener, const KeepAliveProbes& probes) {
  auto seconds = [](duration::Duration length) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(length).count();
    return static_cast<int>(std::clamp<long long>(whole, 1, std::numeric_limits<short>::max()));
  };
  int fd = listener.native_handle();
  const int values[][3] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, seconds(probes.idle)},
      {IPPROTO_TCP, TCP_KEEPINTVL, seconds(probes.interval)},
      {IPPROTO_TCP, TCP_KEEPCNT, std::max(probes.count, 1)},
  };
  for (const auto& [level, name, value] : values) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
      return error_code(errno, boost::system::system_category());
    }
  }
  return {};
}

std::pair<std::string_view, error_code> openListener(Listener& listener, const tcp::endpoint& endpoint,
                                                     const KeepAliveProbes& probes) {
  error_code error;
  listener.open(endpoint.protocol(), error);
  if (error) return {"socket", error};
  if (endpoint.protocol() == tcp::v6()) listener.set_option(asio::ip::v6_only(false), error);
  if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
  // Accepted sockets take these over. No delay: small answers go out at
  // once. Keep-alive probes: a node that lost its power or its network
  // sends no end of the stream, and without them its connection would be
  // held for ever whatever the time-outs.
  if (!error) listener.set_option(tcp::no_delay(true), error);
  if (!error) error = setKeepAliveProbes(listener, probes);
  if (error) return {"socket", error};
  listener.bind(endpoint, error);
  if (error) return {"bind", error};
  listener.listen(asio::socket_base::max_listen_connections, error);
  if (error) return {"listen", error};
  // Accepting takes the queued connections until none is left, which
  // needs an accept that returns when there is none.
  listener.non_blocking(true, error);
  if (error) return {"socket", error};
  return {};
}

}  // namespace

std::expected<std::vector<std::unique_ptr<Listener>>, errors::Error> listen(
    std::span<asio::io_context* const> loops, const std::string& address, const KeepAliveProbes& probes) {
  auto port = resolvePort(address);
  if (!port) return std::unexpected(port.error());
  auto failed = [&address](std::string_view step, const error_code& error) {
    return std::unexpected(
        errors::Error("listen tcp " + address + ": " + std::string(step) + ": " + systemText(error)));
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  auto add = [&](asio::io_context& context) {
    return resourceError([&] { listeners.push_back(std::make_unique<Listener>(context)); });
  };
  if (error_code made = add(*loops.front())) return failed("socket", made);
  tcp::endpoint endpoint(tcp::v6(), *port);
  auto [step, error] = openListener(*listeners.front(), endpoint, probes);
  if (error == asio::error::address_family_not_supported) {
    listeners.clear();
    if (error_code made = add(*loops.front())) return failed("socket", made);
    endpoint = tcp::endpoint(tcp::v4(), *port);
    std::tie(step, error) = openListener(*listeners.front(), endpoint, probes);
  }
  if (error) return failed(step, error);

  // Every thread accepts from the one socket, each through a descriptor of
  // its own in its own event loop: a connection waits in one queue for
  // whichever thread is free first, where a socket for each thread would
  // leave it queued behind a busy thread while the others have nothing to do.
  int shared = listeners.front()->native_handle();
  for (asio::io_context* loop : loops.subspan(1)) {
    if (error_code made = add(*loop)) return failed("socket", made);
    int copy = fcntl(shared, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return failed("socket", error_code(errno, boost::system::system_category()));
    listeners.back()->assign(endpoint.protocol(), copy, error);
    if (error) {
      ::close(copy);
      return failed("socket", error);
    }
  }
  return listeners;
}

void AcceptShares::setThreads(std::size_t count) {
  threads_ = std::make_unique<Thread[]>(count);
  count_ = count;
}

void AcceptShares::closed(std::size_t thread) {
  threads_[thread].connections.fetch_sub(1, std::memory_order_relaxed);
  // A timer's cancel cannot fail.
  if (waking_ && threads_[thread].waiting != nullptr) threads_[thread].waiting->cancel();
}

bool AcceptShares::aboveShare(std::size_t thread) const {
  std::size_t mine = threads_[thread].connections.load(std::memory_order_relaxed);
  if (mine <= slack) return false;
  for (std::size_t other = 0; other < count_; ++other) {
    std::size_t theirs = threads_[other].connections.load(std::memory_order_relaxed);
    if (mine > theirs + std::max(slack, theirs / relativeSlack)) return true;
  }
  return false;
}

AcceptShares::Waiting::Waiting(AcceptShares& shares, std::size_t thread, boost::asio::steady_timer& timer)
    : shares_(shares), thread_(thread) {
  shares_.threads_[thread_].waiting = &timer;
}

// Also when the wait's coroutine is destroyed with its event loop, before
// connections of the thread that are destroyed after it.
AcceptShares::Waiting::~Waiting() { shares_.threads_[thread_].waiting = nullptr; }

AcceptPause::Clock::duration AcceptPause::after(const std::string& address, const std::string& error) {
  std::lock_guard lock(mutex_);
  Clock::time_point now = Clock::now();
  if (now < until_) return until_ - now;
  Clock::duration pause = length_;
  log::process().printf("http: Accept error: accept tcp {}: {}; retrying in {}", address, error,
                        duration::format(pause));
  began_ = now;
  until_ = now + pause;
  length_ = std::min(pause * 2, longest);
  pausing_.store(true, std::memory_order_relaxed);
  return pause;
}

void AcceptPause::reset(Clock::time_point tried) {
  if (!pausing_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  // A connection accepted by an accept begun before the pause may have been
  // taken just before another thread's accept failed, and says nothing. One
  // begun after it says that a descriptor was free since, however soon it
  // comes after the failure: waiting for the pause's end instead would
  // miss a recovery in the middle of a long pause.
  if (tried < began_) return;
  length_ = first;
  until_ = {};
  pausing_.store(false, std::memory_order_relaxed);
}

asio::awaitable<void> acceptLoop(ServerState& server, Worker& worker) {
  const int listenFd = worker.listener().native_handle();
  const std::size_t index = worker.index();
  AcceptShares& shares = server.acceptShares();
  AcceptPause& pause = server.acceptPause();
  const std::string& address = server.settings().address;
  asio::steady_timer pauseTimer(worker.loop());
  asio::steady_timer shareTimer(worker.loop());
  tcp::endpoint remote;
  for (;;) {
    // Not a wait on the listener: each would re-arm its registration, and
    // with a connection queued for another thread it is ready at once.
    for (Clock::duration look = AcceptShares::firstLook;
         shares.aboveShare(index) && !server.shuttingDown();) {
      std::uint64_t openedBefore = shares.openedSoFar();
      shareTimer.expires_after(look);
      AcceptShares::Waiting waiting(shares, index, shareTimer);
      auto waited = co_await shareTimer.async_wait(useTuple);
      (void)waited;
      look = shares.openedSoFar() != openedBefore ? AcceptShares::firstLook
                                                                : std::min<Clock::duration>(look * 2, AcceptShares::longestLook);
    }
    // The connections queued are taken now, as far as the thread's share
    // and acceptBatch allow, rather than one a turn of the event loop: a
    // burst of connects, such as a client opening hundreds at once, is
    // taken in a few turns, not in hundreds.
    error_code error;
    // Failing to take on an accepted connection is paced like failing to
    // accept one: both mean resources have run out for now.
    error_code notServed;
    std::size_t taken = 0;
    while (taken < acceptBatch && (taken == 0 || !shares.aboveShare(index))) {
      AcceptPause::Clock::time_point tried = AcceptPause::Clock::now();
      std::optional<tcp::socket> accepted = acceptQueued(listenFd, worker.loop(), remote, error);
      if (!accepted) break;
      notServed = serveHere(server, worker, std::move(*accepted), remote);
      if (notServed) break;
      pause.reset(tried);
      ++taken;
    }
    if (!notServed && !error) {
      // The thread's turn for accepting is over: its connections are served
      // before it takes more.
      auto yielded = co_await asio::post(worker.loop(), useTuple);
      (void)yielded;
      continue;
    }
    if (!notServed && (error == asio::error::would_block || error == asio::error::try_again)) {
      // Waiting for readiness re-arms the registration, which only an empty
      // queue is worth.
      auto ready = co_await worker.listener().async_wait(tcp::acceptor::wait_read, useTuple);
      error = std::get<0>(ready);
      if (!error) continue;
    }
    if (notServed) {
      error = notServed;
    } else if (server.shuttingDown() || error == asio::error::operation_aborted) {
      break;
    } else if (!isTemporaryAcceptError(error)) {
      server.acceptFailed(errors::Error("accept tcp " + address + ": " + systemText(error)));
      break;
    }
    pauseTimer.expires_after(pause.after(address, systemText(error)));
    auto waited = co_await pauseTimer.async_wait(useTuple);
    (void)waited;
  }
}

}  // namespace vantorel::httpd
