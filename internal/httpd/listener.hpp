// The listening socket on every local address, and the loop that accepts
// connections and hands each to a worker thread, pausing after accept
// errors. Private to the server.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "internal/errors/error.hpp"

namespace vantorel::httpd {

struct ServerState;

// Binds ":port" (a number or a name from the services database) on every
// local address: IPv6 taking IPv4 too, or IPv4 alone where the system has
// no IPv6.
std::expected<std::unique_ptr<boost::asio::ip::tcp::acceptor>, errors::Error> listen(boost::asio::io_context& context,
                                                                                      const std::string& address);

// Accepts until the listener is closed or accepting fails for good, which
// it leaves in server.acceptFailure.
boost::asio::awaitable<void> acceptLoop(ServerState& server);

// Runs make, which can fail only for want of a descriptor or of memory;
// the error it failed with, or none.
template <typename Make>
boost::system::error_code resourceError(Make&& make) {
  try {
    std::forward<Make>(make)();
    return {};
  } catch (const boost::system::system_error& failure) {
    return failure.code();
  } catch (const std::bad_alloc&) {
    return boost::system::error_code(ENOMEM, boost::system::system_category());
  }
}

// The system's text for an error, lower-case: "too many open files".
std::string systemText(const boost::system::error_code& error);

}  // namespace vantorel::httpd
