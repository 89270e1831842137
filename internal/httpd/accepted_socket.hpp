// Taking a connection off the listening socket as a socket of an event
// loop, with no system call beyond the accept and the loop's registration.
// Private to the server.
#pragma once

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vantorel::httpd {

// Accepts a connection queued on the listening socket listenFd as a socket
// of loop, non-blocking from the accept on, and sets remote to the peer's
// address. None and error otherwise: would_block when no connection is
// queued, or why accepting or registering it failed. A connection that the
// client reset while it was queued is passed over, as the system leaves it
// to the caller to do.
//
// Asio would make the socket non-blocking with a further system call, and
// take it for a descriptor that may have copies, which it deregisters from
// the loop with a system call of its own before it closes it. This socket
// is the only descriptor of its connection, so closing it is enough.
std::optional<boost::asio::ip::tcp::socket> acceptQueued(int listenFd, boost::asio::io_context& loop,
                                                         boost::asio::ip::tcp::endpoint& remote,
                                                         boost::system::error_code& error);

}  // namespace vantorel::httpd
