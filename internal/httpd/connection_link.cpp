// What the response writer asks of the connection that carries its
// answer: to send what it has now, to hand the socket over, and whether the
// connection may carry another request.
#include <boost/asio.hpp>

#include "internal/httpd/connection.hpp"
#include "internal/httpd/server_state.hpp"
#include "internal/httpd/worker.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;
using Clock = Connection::Clock;

using boost::system::error_code;

void Connection::sendNow(std::string& bytes) {
  if (handedOver_ || bytes.empty()) return;
  error_code error;
  socket_.non_blocking(true, error);
  std::size_t sent = socket_.write_some(asio::buffer(bytes), error);
  bytes.erase(0, sent);
}

std::optional<TakenConnection> Connection::takeOver() {
  if (handedOver_) return std::nullopt;
  deadline_ = Clock::time_point::max();
  timerArmed_ = false;
  timer_.expires_at(Clock::time_point::max());
  error_code error;
  int fd = socket_.release(error);
  if (error) return std::nullopt;
  handedOver_ = true;
  TakenConnection taken{fd, {}};
  if (workspace_) {
    boost::beast::flat_buffer& buffer = workspace_->buffer;
    taken.buffered.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
  }
  return taken;
}

bool Connection::mayKeepAlive() const {
  if (server_.shuttingDown()) return false;
  return workspace_ == nullptr || workspace_->requestBody.restCanBeDropped();
}

}  // namespace vantorel::httpd
