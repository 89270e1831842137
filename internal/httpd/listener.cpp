#include "internal/httpd/listener.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <netdb.h>

#include <boost/asio.hpp>

#include "internal/duration/duration.hpp"
#include "internal/httpd/connection.hpp"
#include "internal/httpd/server_state.hpp"
#include "internal/log/log.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto firstAcceptPause = std::chrono::milliseconds(5);
constexpr auto longestAcceptPause = std::chrono::seconds(1);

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
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

// Gives an accepted connection to the thread of contexts[index]. Making
// the connection, registering it and its coroutine take memory; without
// it the connection is closed and the error returned. remote is the
// address that accepting returned: asked for afterwards, the socket has
// none once the client has reset the connection.
error_code handOff(ServerState& server, std::size_t index, tcp::socket socket, const tcp::endpoint& remote) {
  return resourceError([&] {
    asio::io_context& target = *server.contexts[index];
    auto connection = std::make_shared<Connection>(server, *server.pools[index], std::move(socket), formatPeer(remote));
    {
      std::lock_guard lock(server.mutex);
      server.connections.emplace(connection.get(), ServerState::Registered{connection, &target});
    }
    asio::co_spawn(target, Connection::run(std::move(connection)), asio::detached);
  });
}

}  // namespace

std::string systemText(const error_code& error) { return errors::systemErrorText(error.value()); }

std::expected<std::unique_ptr<tcp::acceptor>, errors::Error> listen(asio::io_context& context,
                                                                      const std::string& address) {
  auto port = resolvePort(address);
  if (!port) return std::unexpected(port.error());
  auto acceptor = std::make_unique<tcp::acceptor>(context);
  error_code error;
  tcp::endpoint endpoint(tcp::v6(), *port);
  acceptor->open(tcp::v6(), error);
  if (error == asio::error::address_family_not_supported) {
    endpoint = tcp::endpoint(tcp::v4(), *port);
    acceptor->open(tcp::v4(), error);
  } else if (!error) {
    acceptor->set_option(asio::ip::v6_only(false), error);
  }
  std::string_view step = "socket";
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) {
    step = "bind";
    acceptor->bind(endpoint, error);
  }
  if (!error) {
    step = "listen";
    acceptor->listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return std::unexpected(
        errors::Error("listen tcp " + address + ": " + std::string(step) + ": " + systemText(error)));
  }
  return acceptor;
}

asio::awaitable<void> acceptLoop(ServerState& server) {
  auto pause = std::chrono::duration_cast<Clock::duration>(firstAcceptPause);
  asio::steady_timer pauseTimer(server.acceptContext.get_executor());
  tcp::endpoint remote;
  bool serving = false;
  {
    // Set already when startThreads could not make every event loop.
    std::lock_guard lock(server.mutex);
    serving = !server.acceptFailure;
  }
  while (serving) {
    std::size_t index = server.nextContext();
    asio::io_context& target = *server.contexts[index];
    auto accepted = co_await server.acceptor->async_accept(target, remote, useTuple);
    error_code error = std::get<0>(accepted);
    if (!error) {
      // Failing to take on an accepted connection is paced like failing to
      // accept one: both mean resources have run out for now.
      error = handOff(server, index, std::move(std::get<1>(accepted)), remote);
      if (!error) {
        pause = std::chrono::duration_cast<Clock::duration>(firstAcceptPause);
        continue;
      }
    } else if (server.shuttingDown.load() || error == asio::error::operation_aborted) {
      break;
    } else if (!isTemporaryAcceptError(error)) {
      std::lock_guard lock(server.mutex);
      server.acceptFailure = errors::Error("accept tcp " + server.settings.address + ": " + systemText(error));
      break;
    }
    log::process().printf("http: Accept error: accept tcp {}: {}; retrying in {}", server.settings.address,
                          systemText(error), duration::format(pause));
    pauseTimer.expires_after(pause);
    auto waited = co_await pauseTimer.async_wait(useTuple);
    (void)waited;
    pause = std::min<Clock::duration>(pause * 2, longestAcceptPause);
  }
  std::lock_guard lock(server.mutex);
  server.accepting = false;
  server.changed.notify_all();
}

}  // namespace vantorel::httpd
