#include "internal/httpd/accepted_socket.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/version.hpp>

namespace vantorel::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The flags below are those of this version of Asio's reactive sockets; a
// newer one must be read again before they are trusted.
static_assert(BOOST_ASIO_VERSION / 100 == 1026, "Check Asio's socket state flags before building with this version");

// Asio's own record of a socket, which says whether the descriptor is
// non-blocking and whether it may have copies.
struct SocketRecord : tcp::socket {
  static asio::detail::socket_ops::state_type& state(tcp::socket& socket) {
    return (socket.*&SocketRecord::impl_).get_implementation().state_;
  }
};

}  // namespace

std::optional<tcp::socket> acceptQueued(int listenFd, asio::io_context& loop, tcp::endpoint& remote,
                                        error_code& error) {
  namespace ops = asio::detail::socket_ops;
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int failure = errno;
      // Connections reset while they were queued, and interruptions.
      if (failure == ECONNABORTED || failure == EPROTO || failure == EINTR) continue;
      error = error_code(failure == EWOULDBLOCK ? EAGAIN : failure, boost::system::system_category());
      return std::nullopt;
    }
    if (length > remote.capacity()) length = static_cast<socklen_t>(remote.capacity());
    std::memcpy(remote.data(), &address, length);
    remote.resize(length);
    try {
      tcp::socket socket(loop);
      socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, error);
      if (error) {
        ::close(fd);
        return std::nullopt;
      }
      ops::state_type& state = SocketRecord::state(socket);
      state = static_cast<ops::state_type>((state | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                           ~ops::possible_dup);
      error = {};
      return socket;
    } catch (const std::bad_alloc&) {
      ::close(fd);
      error = error_code(ENOMEM, boost::system::system_category());
      return std::nullopt;
    }
  }
}

}  // namespace vantorel::httpd
