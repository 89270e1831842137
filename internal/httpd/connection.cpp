#include "internal/httpd/connection.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio.hpp>

#include "internal/httpd/keep_alive.hpp"
#include "internal/httpd/server_state.hpp"
#include "internal/httpd/worker.hpp"
#include "internal/log/log.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = Connection::Clock;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The answers of this thread's turn of the loop that wait for its end, each
// with the wait of its connection's coroutine for the next request.
struct DueAnswer {
  Connection* connection;  // kept by its coroutine, which wait holds
  RequestWait wait;
};
thread_local std::vector<DueAnswer> dueAnswers;
// When the first of them was ready to be sent.
thread_local Clock::time_point firstDueAt;
// How long an answer may wait for the end of its turn while the turn's
// other handlers run: enough to gather the lines of a few dozen requests.
constexpr auto longestAnswerWait = std::chrono::microseconds(100);

// What a read of a new request asks for at first: a whole small head.
constexpr std::size_t readChunk = 4096;
// The most a read of the rest of a large head asks for at once.
constexpr std::size_t headReadChunk = 65536;

// The capacity that buffer has once a read of up to chunk more bytes has
// prepared room for them, as the buffer grows.
std::size_t capacityAfterRead(const boost::beast::flat_buffer& buffer, std::size_t chunk) {
  std::size_t size = buffer.size();
  std::size_t wanted = std::min(chunk, buffer.max_size() - size);
  if (wanted <= buffer.capacity() - size) return buffer.capacity();
  return std::min(buffer.max_size(), std::max(2 * size, size + wanted));
}

}  // namespace

Connection::Connection(ServerState& server, Worker& worker, Socket socket, std::string peer)
    : server_(server), worker_(worker), socket_(std::move(socket)), timer_(socket_.get_executor()), peer_(std::move(peer)) {
  // No delay for small writes and the keep-alive probes come with the
  // socket from its listener, and it is non-blocking from the accept on:
  // reads and writes are tried at once and only waited for when the socket
  // is not ready.
  server_.connectionOpened(worker_, *this);
}

Connection::~Connection() { server_.connectionClosed(worker_, *this); }

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> connection) {
  Connection& self = *connection;
  bool arrived = co_await self.awaitFirstRequest();
  // What is done without a wait is done as the request's bytes arrive
  // (beginRequest()); the waits that the common request does without follow.
  Next next = arrived ? self.beginRequest(true) : Next::Close;
  while (next != Next::Close) {
    try {
      if (next == Next::ReadHead) {
        co_await self.readRestOfHead(self.workspace().head);
        next = self.answerRequest(Clock::now());
      }
      if (next == Next::Refuse) {
        co_await self.refuse(self.workspace().refusal);
        next = Next::Close;
      }
      if (next == Next::WriteRest) next = co_await self.writeRest();
      if (next == Next::DropBody) next = co_await self.dropRestOfBody() ? Next::Request : Next::Close;
    } catch (const std::exception& failure) {
      self.requestFailed(failure);
      next = Next::Close;
    }
    if (next != Next::Request) break;
    next = co_await self.awaitNextRequest();
  }
  // The workspace is not needed for the close; a deadline still set, such as
  // the write deadline, also bounds it.
  self.dropWorkspace();
  co_await self.closeAfterAnswers();
}

// A client sends its request right after the connect, so it is often in by
// the time the connection is accepted, and read whole at once. Where it is
// not there yet, it is waited for by readiness with no buffer held
// meanwhile, where a read into the small buffer would take two reads for
// most heads. False when the connection ends first.
asio::awaitable<bool> Connection::awaitFirstRequest() {
  startWaiting(true);
  Read read = readSome(readChunk);
  while (read == Read::Nothing) {
    giveBackWorkspaceIfIdle();
    armForWait();
    auto ready = co_await socket_.async_wait(tcp::socket::wait_read, useTuple);
    read = std::get<0>(ready) ? Read::Closed : readSome(readChunk);
  }
  co_return read == Read::Bytes;
}

// Keep alive. A request that came with the one before is served at once,
// in this turn of the loop, after the turn-end work that the requests
// before it left. Otherwise the read of the next one, and the request
// itself where it waits for nothing, are left to the read's completion
// (requestCame()),
// which resumes this coroutine only for what it cannot do alone: a wait,
// or the close. The common request costs no resumption.
asio::awaitable<Connection::Next> Connection::awaitNextRequest() {
  if (!answerDue_ && holdsUnreadBytes()) {
    if (!startWaiting(false)) co_return Next::Close;
    worker_.finishTurn();
    co_return beginRequest(false);
  }
  auto resumed = co_await RequestWait::await([this](RequestWait&& wait) { holdNextRequest(std::move(wait)); });
  if (std::get<0>(resumed)) co_return Next::Close;
  co_return static_cast<Next>(std::get<1>(resumed));
}

// Before waiting for a request: the read time-out bounds the first from
// the accept on, the idle time-out the wait for a later one. False when the
// connection closes instead.
bool Connection::startWaiting(bool first) {
  const Settings& settings = server_.settings();
  if (first) {
    readDeadline_ = duration::deadlineOrNever(acceptedAt_, settings.readTimeout);
    expireAt(readDeadline_);
  } else {
    state_ = State::Idle;
    if (server_.shuttingDown()) return false;
    duration::Duration idle =
        settings.idleTimeout == duration::Duration::zero() ? settings.readTimeout : settings.idleTimeout;
    expireAt(duration::deadlineOrNever(Clock::now(), idle));
  }
  // An idle connection holds no read buffer while it waits.
  giveBackWorkspaceIfIdle();
  return true;
}

// Moves the first bytes of a request into the workspace, and reads on
// when they filled the small buffer.
void Connection::takeFirstBytes(std::size_t count) {
  boost::beast::flat_buffer& buffer = workspace().buffer;
  auto room = buffer.prepare(count);
  std::memcpy(room.data(), firstBytes_.data(), count);
  buffer.commit(count);
  if (count == firstBytes_.size()) readSome(readChunk);
}

// Once a later request's first bytes are in, at now, it has the read
// time-out.
void Connection::requestArrived(bool first, Clock::time_point now) {
  if (first) return;
  state_ = State::Active;
  readDeadline_ = duration::deadlineOrNever(now, server_.settings().readTimeout);
  expireAt(readDeadline_);
}

// Serves the request whose first bytes have arrived, as far as it goes
// without a wait.
Connection::Next Connection::beginRequest(bool first) {
  Clock::time_point now = Clock::now();
  requestArrived(first, now);
  // Whatever still escapes a request ends its connection, not the server.
  try {
    return startRequest(now);
  } catch (const std::exception& failure) {
    requestFailed(failure);
    return Next::Close;
  }
}

void Connection::requestFailed(const std::exception& failure) {
  log::process().printf("http: connection from {} failed: {}", peer_, failure.what());
}

bool Connection::holdsUnreadBytes() const { return workspace_ && workspace_->buffer.size() > 0; }

// After a request whose answer is sent or due: the next request is read
// once the answer is sent, by requestCame().
void Connection::holdNextRequest(RequestWait&& wait) {
  if (answerDue_) {
    dueAnswers.push_back({this, std::move(wait)});
  } else {
    goOnAfterAnswer(std::move(wait));
  }
}

// The read of a kept-alive connection's next request has ended. The
// request is served here as far as it goes without a wait; the coroutine
// is resumed only to close, or to go on with what the request needs next.
void Connection::requestCame(error_code error, std::size_t count, RequestWait&& wait) {
  if (error) {
    std::move(wait).resume(error, 0);
    return;
  }
  // Nothing may escape into the event loop, which would end the server.
  Next next = Next::Close;
  try {
    takeFirstBytes(count);
    next = beginRequest(false);
  } catch (const std::exception& failure) {
    requestFailed(failure);
  }
  if (next == Next::Request && (answerDue_ || !holdsUnreadBytes())) {
    holdNextRequest(std::move(wait));
    return;
  }
  std::move(wait).resume(error_code{}, static_cast<std::size_t>(next));
}

// Reads the head of a request from what the buffer holds, read by now, and
// answers it once it is whole.
Connection::Next Connection::startRequest(Clock::time_point now) {
  Workspace& work = workspace();
  work.request.reset();
  RequestParser& parser = work.parser.emplace(work.request, work.facts);
  work.head = HeadProgress{};
  parseBufferedHead(work.buffer, parser, work.head);
  if (work.head.end == HeadProgress::End::NeedMore) return Next::ReadHead;
  return answerRequest(now);
}

// Refuses the request whose head was whole by headReadAt, or runs its
// handler, and then sends the answer or leaves it for the end of the turn.
Connection::Next Connection::answerRequest(Clock::time_point headReadAt) {
  Workspace& work = workspace();
  Request& request = work.request;
  std::optional<OwnAnswer> refused = ownAnswer(work.head, work.facts, request);
  if (refused) {
    work.refusal = *refused;
    return Next::Refuse;
  }
  if (work.head.end != HeadProgress::End::Done) return Next::Close;
  // The answer's time starts when the head has been read.
  Clock::time_point writeDeadline = duration::deadlineOrNever(headReadAt, server_.settings().writeTimeout);
  state_ = State::Active;
  copyInto(request.remoteAddress, peer_);
  work.requestBody.begin(*this, *work.parser, expectsContinue(request, work.facts));
  request.body = &work.requestBody;

  bool askedKeepAlive = asksKeepAlive(request, work.facts);
  Answer answered = dispatch(askedKeepAlive);
  if (!answered.send) return Next::Close;

  // The response had to be written by the write deadline; a handler that
  // ran past it leaves nothing to send.
  Clock::time_point answeredAt = Clock::now();
  if (answeredAt >= writeDeadline) {
    close();
    return Next::Close;
  }
  expireAt(writeDeadline);
  work.keepAlive = answered.keepAlive;
  // A client that asked for the close sends nothing after this request;
  // with all of it read, nothing can turn the close into a reset.
  bool allRead = work.requestBody.ended() && !work.requestBody.failed() && work.buffer.size() == 0;
  closeAtOnce_ = !answered.keepAlive && allRead && !askedKeepAlive;
  // What the handler left for the end of the turn, such as its request log
  // line, goes out before the answer. Where the handlers of this turn left
  // work for it, a kept-alive answer, or one closed at once after it, waits
  // for the turn's end, which does the work and then sends the answers
  // (sendDueAnswers()); any other is sent now, after the work so far. So is
  // one that comes when the first waiting answer has waited long enough,
  // with those before it: a long turn does not hold its first answers.
  if (worker_.turnEndWanted()) {
    bool plain = allRead && (answered.keepAlive || closeAtOnce_);
    if (plain && dueAnswers.empty()) firstDueAt = answeredAt;
    if (plain && answeredAt - firstDueAt < longestAnswerWait) {
      answerDue_ = true;
      return Next::Request;
    }
    sendDueAnswers(worker_);
  }
  // Most responses fit the socket's send buffer: write at once, and wait
  // only for what it does not take.
  std::string& out = work.out;
  error_code writeError;
  work.sent = socket_.write_some(asio::buffer(out), writeError);
  if (writeError && writeError != asio::error::would_block) return Next::Close;
  if (work.sent < out.size()) return Next::WriteRest;
  return afterAnswer();
}

// Writes what the socket did not take of the answer at once.
asio::awaitable<Connection::Next> Connection::writeRest() {
  Workspace& work = workspace();
  auto rest = asio::buffer(work.out) + work.sent;
  armForWait();
  auto written = co_await asio::async_write(socket_, rest, useTuple);
  if (std::get<0>(written)) co_return Next::Close;
  co_return afterAnswer();
}

// Once the answer is sent: whether the connection carries another request.
Connection::Next Connection::afterAnswer() {
  Workspace& work = workspace();
  // The end of the stream follows the answer in closeAfterAnswers().
  if (!keepsAlive({.requested = work.keepAlive, .bodyReadFailed = work.requestBody.failed()})) return Next::Close;
  if (!work.requestBody.ended()) return Next::DropBody;
  return Next::Request;
}

void Connection::sendDueAnswers(Worker& worker) {
  worker.finishTurn();
  if (dueAnswers.empty()) return;
  // An answer's failure may end its connection at once; the list is taken
  // first, so that nothing changes it while it is gone through.
  thread_local std::vector<DueAnswer> sending;
  sending.swap(dueAnswers);
  // All answers first, then the waits for the next requests: each read is
  // tried at once, and by then the first clients have had a moment to send
  // their next request.
  for (DueAnswer& due : sending) {
    if (!due.connection->sendDue(due.wait)) due.connection = nullptr;
  }
  for (DueAnswer& due : sending) {
    if (due.connection != nullptr) due.connection->goOnAfterAnswer(std::move(due.wait));
  }
  sending.clear();
}

void Connection::dropDueAnswers() { dueAnswers.clear(); }

// Sends the answer that waited for the end of the turn. True when the
// socket took it whole, and the caller is to wait for the next request;
// otherwise this sees to the rest and to the wait, or to the coroutine's
// end after a failure.
bool Connection::sendDue(RequestWait& wait) {
  answerDue_ = false;
  std::string& out = workspace().out;
  error_code writeError;
  std::size_t sent = socket_.write_some(asio::buffer(out), writeError);
  if (writeError && writeError != asio::error::would_block) {
    std::move(wait).resumeLater(socket_.get_executor(), writeError);
    return false;
  }
  if (sent == out.size()) return true;
  armForWait();
  asio::async_write(socket_, asio::buffer(out) + sent,
                    [this, wait = std::move(wait)](error_code error, std::size_t) mutable {
                      if (error) {
                        std::move(wait).resume(error, 0);
                        return;
                      }
                      goOnAfterAnswer(std::move(wait));
                    });
  return false;
}

void Connection::goOnAfterAnswer(RequestWait&& wait) {
  // After an answer that ends the connection the coroutine goes on to close
  // it, as after a failed read.
  if (closeAtOnce_ || !startWaiting(false)) {
    std::move(wait).resumeLater(socket_.get_executor(), asio::error::operation_aborted);
    return;
  }
  armForWait();
  // A read into the connection's own small buffer rather than a wait for
  // readiness: once a read has drained the socket, the event loop queues
  // the next one without a system call, where each wait would change the
  // socket's registration.
  socket_.async_read_some(asio::buffer(firstBytes_),
                          [this, wait = std::move(wait)](error_code error, std::size_t count) mutable {
                            requestCame(error, count, std::move(wait));
                          });
}

// Reads until the head is whole, or cannot be. Its buffer counts against
// the server's memory for unfinished heads; a head that would pass it is
// answered as too large.
asio::awaitable<void> Connection::readRestOfHead(HeadProgress& head) {
  Workspace& work = workspace();
  HeadMemory::Share memory(server_.headMemory());
  while (head.end == HeadProgress::End::NeedMore) {
    // A large head is read in larger pieces as it grows.
    std::size_t chunk = std::clamp(work.buffer.size(), readChunk, headReadChunk);
    if (!memory.cover(capacityAfterRead(work.buffer, chunk))) {
      head.end = HeadProgress::End::TooLarge;
      break;
    }
    Read read = readSome(chunk);
    if (read == Read::Nothing) {
      armForWait();
      auto ready = co_await socket_.async_wait(tcp::socket::wait_read, useTuple);
      if (std::get<0>(ready)) head.end = HeadProgress::End::Gone;
      continue;
    }
    if (read == Read::Closed) {
      head.end = HeadProgress::End::Gone;
      continue;
    }
    parseBufferedHead(work.buffer, *work.parser, head);
  }
}

// Sends one of the server's own answers and closes the connection. The
// answer lives in this frame, not in the caller's.
asio::awaitable<void> Connection::refuse(OwnAnswer answer) {
  std::string bytes = plainAnswer(answer.status, answer.body);
  expireAt(duration::deadlineOrNever(Clock::now(), server_.settings().writeTimeout));
  auto buffers = asio::buffer(bytes);
  armForWait();
  auto written = co_await asio::async_write(socket_, buffers, useTuple);
  (void)written;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  close();
}

// Runs the handler (or answers OPTIONS * itself) and frames its response
// into the workspace's out buffer.
Connection::Answer Connection::dispatch(bool keepAlive) {
  Workspace& work = workspace();
  Request& request = work.request;
  std::string& out = work.out;
  out.clear();
  if (isOptionsAsterisk(request)) {
    keepAlive = keepsAlive({.requested = keepAlive, .connectionAllows = mayKeepAlive()});
    appendOptionsAnswer(out, request, keepAlive);
    return {true, keepAlive};
  }
  request.context.setCancellation(&cancelled_);
  work.responseHeader.clear();
  work.body.clear();
  ServerResponse response(*this, request, keepAlive, out, work.responseHeader, work.body);
  bool answered = true;
  try {
    server_.settings().handler(response, request);
  } catch (const AbortResponse&) {
    answered = false;
  } catch (const std::exception& failure) {
    log::process().printf("http: panic serving {}: {}", peer_, failure.what());
    answered = false;
  } catch (...) {
    log::process().printf("http: panic serving {}: unknown failure", peer_);
    answered = false;
  }
  if (response.takenOver()) return {false, false};
  if (!answered) {
    close();
    return {false, false};
  }
  response.finish();
  return {true, response.keepAlive()};
}

Workspace& Connection::workspace() {
  if (!workspace_) workspace_ = worker_.pool().take();
  return *workspace_;
}

void Connection::giveBackWorkspaceIfIdle() {
  if (workspace_ && workspace_->buffer.size() == 0) worker_.pool().giveBack(std::move(workspace_));
}

void Connection::dropWorkspace() {
  if (!workspace_) return;
  workspace_->buffer.clear();
  worker_.pool().giveBack(std::move(workspace_));
}

Connection::Read Connection::readSome(std::size_t chunk) {
  boost::beast::flat_buffer& buffer = workspace().buffer;
  error_code error;
  std::size_t got = socket_.read_some(buffer.prepare(std::min(chunk, buffer.max_size() - buffer.size())), error);
  buffer.commit(got);
  if (error == asio::error::would_block || error == asio::error::try_again) return Read::Nothing;
  // The end of the stream or a reset: nothing more comes.
  if (error) return Read::Closed;
  return Read::Bytes;
}

}  // namespace vantorel::httpd
