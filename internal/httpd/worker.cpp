#include "internal/httpd/worker.hpp"

#include <boost/asio.hpp>

#include "internal/httpd/connection.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;

// Each event loop runs on one thread, and every socket and timer on it is
// used from that thread alone (the shutdown and the watchdog reach it
// through posted work, which keeps its lock): its I/O needs no locking.
Worker::Worker(std::size_t index, const std::function<void()>& turnEnd)
    : index_(index), turnEnd_(turnEnd), loop_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {}

void Worker::opened(Connection& connection) {
  OpenEntry& entry = connection;
  entry.next = firstOpen_;
  if (firstOpen_ != nullptr) firstOpen_->previous = &entry;
  firstOpen_ = &entry;
  ++openCount_;
}

void Worker::closed(Connection& connection) {
  OpenEntry& entry = connection;
  if (entry.previous != nullptr) {
    entry.previous->next = entry.next;
  } else {
    firstOpen_ = entry.next;
  }
  if (entry.next != nullptr) entry.next->previous = entry.previous;
  entry.previous = entry.next = nullptr;
  --openCount_;
}

namespace {

// The worker whose event loop runs on this thread.
thread_local Worker* threadWorker = nullptr;

}  // namespace

bool awaitTurnEnd() { return threadWorker != nullptr && threadWorker->wantTurnEnd(); }

bool Worker::wantTurnEnd() {
  if (turnEndWanted_) return true;
  // Gathering a turn's work pays where several connections share the
  // thread; a single one would only wait for it.
  if (!turnEnd_ || openCount_ <= 1) return false;
  turnEndWanted_ = true;
  // Runs once the handlers that this turn found ready have run: the work
  // they left, then the answers that waited for it.
  asio::post(loop_, [this] { Connection::sendDueAnswers(*this); });
  return true;
}

void Worker::finishTurn() {
  if (!turnEndWanted_) return;
  turnEndWanted_ = false;
  turnEnd_();
}

void Worker::closeIdleConnections(Clock::time_point now) {
  asio::post(loop_, [this, now] {
    // closeIfIdle() never ends a connection at once, so the list holds
    // still while it is gone through.
    for (OpenEntry* entry = firstOpen_; entry != nullptr; entry = entry->next) {
      static_cast<Connection*>(entry)->closeIfIdle(now);
    }
  });
}

void Worker::run() {
  threadWorker = this;
  loop_.run();
  finishTurn();
  Connection::dropDueAnswers();
  threadWorker = nullptr;
}

}  // namespace vantorel::httpd
