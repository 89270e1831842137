#include "internal/httpd/worker.hpp"

#include <boost/asio.hpp>

#include "internal/httpd/connection.hpp"
#include "internal/log/log.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;

// Each event loop runs on one thread, and every socket and timer on it is
// used from that thread alone (the shutdown and the watchdog reach it
// through posted work, which keeps its lock): its I/O needs no locking.
Worker::Worker(std::size_t index) : index_(index), loop_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {}

void Worker::closeIdleConnections(Clock::time_point now) {
  asio::post(loop_, [this, now] {
    // closeIfIdle() never ends a connection at once, so the set holds
    // still while it is gone through.
    for (Connection* connection : open_) connection->closeIfIdle(now);
  });
}

void Worker::run() {
  log::LineHold hold([this] { asio::post(loop_, [] { Connection::sendDueAnswers(); }); });
  loop_.run();
  Connection::dropDueAnswers();
}

}  // namespace vantorel::httpd
