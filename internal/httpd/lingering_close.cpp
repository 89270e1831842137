// The close of a connection after its last answer, which lingers until the
// client has the answers: closing a socket with requests still unread
// would make the system reset the connection and throw them away.
#include <algorithm>
#include <cerrno>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include "internal/httpd/connection.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = Connection::Clock;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// How long a closing connection waits for its client to take the answers
// still queued for it, and how often it looks: soon at first, since on a
// near network the client has them a moment after they are sent.
constexpr auto closingLinger = std::chrono::seconds(5);
constexpr auto firstClosingPollInterval = std::chrono::milliseconds(1);
constexpr auto longestClosingPollInterval = std::chrono::milliseconds(50);

// Bytes written to the socket that the client has not acknowledged yet.
int unacknowledgedBytes(tcp::socket& socket) {
  int bytes = 0;
  if (ioctl(socket.native_handle(), SIOCOUTQ, &bytes) != 0) return 0;
  return bytes;
}

// Reads and drops what the client still sends, requests that will not be
// answered; true once it has closed its side or the connection has failed.
// Takes at most a few reads per look, so that a client that keeps sending
// cannot hold the thread.
bool clientGone(tcp::socket& socket) {
  constexpr int readsPerLook = 16;
  char scratch[4096];
  for (int i = 0; i < readsPerLook; ++i) {
    ssize_t n = recv(socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

}  // namespace

// Ends a connection after its last answer. Closing a socket with requests
// still unread makes the system reset the connection and throw away what it
// has not delivered yet, so the end of the stream is sent after the answers
// and the close waits until the client has them all, or closingLinger.
// Where the client asked for the close and all it sent is read, nothing is
// unread and nothing more comes: the socket is closed at once.
asio::awaitable<void> Connection::closeAfterAnswers() {
  if (!handedOver_ && !cancelled_.load(std::memory_order_relaxed) && !closeAtOnce_) {
    state_ = State::Closing;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer pause(socket_.get_executor());
    Clock::time_point limit = Clock::now() + closingLinger;
    auto interval = std::chrono::duration_cast<Clock::duration>(firstClosingPollInterval);
    while (socket_.is_open() && unacknowledgedBytes(socket_) > 0 && !clientGone(socket_) && Clock::now() < limit) {
      pause.expires_after(interval);
      armForWait();
      auto waited = co_await pause.async_wait(useTuple);
      (void)waited;
      interval = std::min<Clock::duration>(interval * 2, longestClosingPollInterval);
    }
  }
  expireAt(Clock::time_point::max());
  close();
}

}  // namespace vantorel::httpd
