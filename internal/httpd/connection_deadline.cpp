// A connection's deadlines, which only matter while it waits for its
// client: the timer is armed before a wait, and re-armed only when the
// deadline has moved earlier than the pending wait; a wait that ends before
// the current deadline arms the next one itself. And its close, by the
// deadline, by the server, or by the shutdown.
#include <boost/asio.hpp>

#include "internal/httpd/connection.hpp"
#include "internal/httpd/server_state.hpp"
#include "internal/httpd/worker.hpp"

namespace vantorel::httpd {

using boost::system::error_code;
using Clock = Connection::Clock;

namespace {

// A connection that has not sent a whole first request head in this long
// is closed by a shutdown as if it were idle.
constexpr auto newConnectionGrace = std::chrono::seconds(5);

}  // namespace

void Connection::armForWait() {
  if (deadline_ == Clock::time_point::max()) return;
  if (timerArmed_ && timer_.expiry() <= deadline_) return;
  armTimer(deadline_);
}

void Connection::armTimer(Clock::time_point at) {
  // Setting the expiry also cancels the wait before it.
  timer_.expires_at(at);
  timerArmed_ = true;
  timer_.async_wait([weak = weak_from_this()](const error_code& error) {
    if (error) return;
    if (std::shared_ptr<Connection> connection = weak.lock()) connection->timerFired();
  });
}

void Connection::timerFired() {
  timerArmed_ = false;
  if (deadline_ == Clock::time_point::max()) return;
  if (deadline_ <= Clock::now()) {
    close();
    return;
  }
  armTimer(deadline_);
}

void Connection::close() {
  cancelled_.store(true, std::memory_order_relaxed);
  // Whatever this request's line says is written before its client can see
  // the connection end.
  worker_.finishTurn();
  if (handedOver_) return;
  error_code ignored;
  socket_.close(ignored);
}

void Connection::closeIfIdle(Clock::time_point now) {
  if (state_ == State::New && now - acceptedAt_ > newConnectionGrace) close();
  // An idle connection may still have answers on their way: its coroutine
  // stops waiting and closes it after them. One that drops the rest of a
  // body stops too: no next request will follow it.
  if (state_ == State::Idle || state_ == State::Draining) {
    error_code ignored;
    socket_.cancel(ignored);
  }
}

}  // namespace vantorel::httpd
