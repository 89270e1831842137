// Accepting without Asio's own accept: the socket is non-blocking at once,
// knows its peer, is served by the event loop, and its close leaves no
// registration behind for the next socket to get its descriptor.
#include <array>
#include <chrono>

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "internal/httpd/accepted_socket.hpp"

namespace vantorel::httpd {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class AcceptedSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.open(tcp::v4());
    listener_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener_.listen();
    listener_.non_blocking(true);
  }

  tcp::socket connect() {
    tcp::socket client(clients_);
    client.connect(listener_.local_endpoint());
    return client;
  }

  // Runs the loop until read completes or a second passes; the bytes read.
  std::size_t readWithLoop(tcp::socket& socket) {
    std::array<char, 16> bytes{};
    std::size_t got = 0;
    socket.async_read_some(asio::buffer(bytes), [&](error_code error, std::size_t count) {
      EXPECT_FALSE(error) << error.message();
      got = count;
    });
    loop_.run_for(std::chrono::seconds(1));
    loop_.restart();
    return got;
  }

  asio::io_context loop_;
  asio::io_context clients_;
  tcp::acceptor listener_{loop_};
};

TEST_F(AcceptedSocket, IsNonBlockingAndKnowsItsPeer) {
  tcp::socket client = connect();
  tcp::endpoint remote;
  error_code error;
  auto accepted = acceptQueued(listener_.native_handle(), loop_, remote, error);
  ASSERT_TRUE(accepted.has_value()) << error.message();
  EXPECT_EQ(remote, client.local_endpoint());
  int flags = fcntl(accepted->native_handle(), F_GETFL);
  ASSERT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(accepted->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  // Nothing sent yet: the read returns at once rather than blocking.
  std::array<char, 16> bytes{};
  accepted->read_some(asio::buffer(bytes), error);
  EXPECT_EQ(error, asio::error::would_block);
}

TEST_F(AcceptedSocket, NoneQueuedIsWouldBlock) {
  tcp::endpoint remote;
  error_code error;
  EXPECT_FALSE(acceptQueued(listener_.native_handle(), loop_, remote, error).has_value());
  EXPECT_EQ(error, asio::error::would_block);
}

TEST_F(AcceptedSocket, ItsDescriptorServesTheNextSocketAfterTheClose) {
  tcp::endpoint remote;
  error_code error;
  tcp::socket first = connect();
  auto accepted = acceptQueued(listener_.native_handle(), loop_, remote, error);
  ASSERT_TRUE(accepted.has_value()) << error.message();
  int descriptor = accepted->native_handle();
  asio::write(first, asio::buffer("ping", 4));
  EXPECT_EQ(readWithLoop(*accepted), 4u);
  tcp::socket second = connect();
  accepted->close();

  // The next connection gets the same descriptor number; had the close left
  // it registered with the loop, registering it again would fail, or its
  // readiness would go to the old socket's record.
  auto next = acceptQueued(listener_.native_handle(), loop_, remote, error);
  ASSERT_TRUE(next.has_value()) << error.message();
  EXPECT_EQ(next->native_handle(), descriptor);
  asio::write(second, asio::buffer("pong!", 5));
  EXPECT_EQ(readWithLoop(*next), 5u);
}

}  // namespace
}  // namespace vantorel::httpd
