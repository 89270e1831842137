// One accepted connection, from its first byte to its close, read as one
// serve loop: wait for a request, read its head, refuse it or hand it to
// the handler, write the answer, drop what the handler left of the body,
// then keep alive or close after the answers. It lives on the worker that
// accepted it, so its state needs no lock. Private to the server.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/errors/error.hpp"
#include "internal/httpd/request_head.hpp"
#include "internal/httpd/request_wait.hpp"
#include "internal/httpd/response.hpp"
#include "internal/httpd/worker.hpp"
#include "internal/httpd/workspace.hpp"

namespace vantorel::httpd {

class ServerState;
class Worker;

class Connection final : public std::enable_shared_from_this<Connection>, public ConnectionLink, private OpenEntry {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::ip::tcp::socket;

  // peer: the client's address and port, as the request log shows them.
  // worker: whose event loop, workspaces and set of open connections it
  // uses.
  Connection(ServerState& server, Worker& worker, Socket socket, std::string peer);
  ~Connection() override;

  // Serves the connection's requests until it closes; the coroutine that
  // owns it.
  static boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection);

  // At the end of a turn of the worker's event loop, or when an answer
  // cannot wait for it: does the turn-end work left so far, then sends the
  // answers that waited for it, and their connections go on waiting for
  // their next requests.
  static void sendDueAnswers(Worker& worker);
  // Once the event loop has stopped: ends the coroutines whose answers
  // were still waiting.
  static void dropDueAnswers();

  // For the shutdown: closes the connection if it waits for a request, or
  // has waited too long for its first one, as of now.
  void closeIfIdle(Clock::time_point now);

  // For the response writer.
  void sendNow(std::string& bytes) override;
  std::optional<TakenConnection> takeOver() override;
  bool mayKeepAlive() const override;

  // For the request body's reader, which runs in the handler
  // (connection_body.cpp).
  boost::beast::flat_buffer& buffer() { return workspace().buffer; }
  Clock::time_point readDeadline() const { return readDeadline_; }
  // Reads more into the buffer, waiting for it, holding the thread, until
  // deadline.
  std::expected<void, errors::Error> receiveWithin(Clock::time_point deadline);
  // Sends all of bytes, waiting as receiveWithin() does.
  bool sendWithin(std::string_view bytes, Clock::time_point deadline);

 private:
  // Its place in the worker's list of open connections is the worker's.
  friend class Worker;

  // Where the connection is in its life, as the shutdown sees it. New:
  // before its first head is whole; Draining: the answer is sent and what
  // its handler left of the request body is being dropped.
  enum class State { New, Active, Draining, Idle, Closing };
  enum class Read { Bytes, Nothing, Closed };
  // What serving a request needs next, after the part done without a wait:
  // the next request, the rest of the head, a refusal, the rest of the
  // answer, the rest of the body, or the close.
  enum class Next : std::uint8_t { Request, ReadHead, Refuse, WriteRest, DropBody, Close };
  // What the handler left: whether there is a response to send, and
  // whether the connection may carry another request after it.
  struct Answer {
    bool send = false;
    bool keepAlive = false;
  };

  // The steps of the serve loop, in the order they run.
  boost::asio::awaitable<bool> awaitFirstRequest();
  bool startWaiting(bool first);
  Next beginRequest(bool first);
  Next startRequest(Clock::time_point now);
  boost::asio::awaitable<void> readRestOfHead(HeadProgress& head);
  Next answerRequest(Clock::time_point headReadAt);
  boost::asio::awaitable<void> refuse(OwnAnswer answer);
  Answer dispatch(bool keepAlive);
  boost::asio::awaitable<Next> writeRest();
  Next afterAnswer();
  boost::asio::awaitable<bool> dropRestOfBody();       // connection_body.cpp
  boost::asio::awaitable<Next> awaitNextRequest();
  boost::asio::awaitable<void> closeAfterAnswers();  // lingering_close.cpp

  // The kept-alive fast path: the read of the next request, and the
  // request served by the read's completion, which resumes the coroutine
  // with what it needs next only when that is a wait or the close.
  void holdNextRequest(RequestWait&& wait);
  void goOnAfterAnswer(RequestWait&& wait);
  void requestCame(boost::system::error_code error, std::size_t count, RequestWait&& wait);
  bool sendDue(RequestWait& wait);
  // Moves the first bytes of a request from the small buffer into the
  // workspace, and reads on when they filled it.
  void takeFirstBytes(std::size_t count);
  void requestArrived(bool first, Clock::time_point now);
  void requestFailed(const std::exception& failure);
  bool holdsUnreadBytes() const;

  // The workspace, taken from the pool when the connection has none.
  Workspace& workspace();
  // Gives the workspace back unless it holds bytes not yet parsed.
  void giveBackWorkspaceIfIdle();
  // Gives the workspace back, discarding what it holds: the connection is
  // closed.
  void dropWorkspace();
  // Reads up to chunk bytes into the workspace's buffer without waiting.
  Read readSome(std::size_t chunk);

  // Closes the connection when deadline passes, once it waits for the
  // client; time_point::max() for none. Deadlines move on with every
  // request; the timer follows only before a wait (connection_deadline.cpp).
  void expireAt(Clock::time_point deadline) { deadline_ = deadline; }
  // Before each wait for the socket: the timer runs out no later than the
  // deadline. A connection served without waiting never sets it.
  void armForWait();
  void armTimer(Clock::time_point at);
  void timerFired();
  void close();

  ServerState& server_;
  Worker& worker_;
  Socket socket_;
  boost::asio::steady_timer timer_;
  std::unique_ptr<Workspace> workspace_;
  // Where a waiting connection reads the first bytes of its next request,
  // while the workspace's buffer stays in its pool: a bare probe such as
  // "GET /health" with its Host fits. Each byte here is paid for by every
  // idle connection; a longer head takes a second read instead.
  std::array<char, 64> firstBytes_;
  std::string peer_;
  State state_ = State::New;
  Clock::time_point acceptedAt_ = Clock::now();
  // Set when the connection is closed, or the server closes it; requests
  // read it as their cancellation.
  std::atomic<bool> cancelled_{false};
  // The socket was handed to a handler.
  bool handedOver_ = false;
  // The answer in the workspace waits for the end of the turn.
  bool answerDue_ = false;
  // The client asked for the close and everything it sent is read: the
  // close need not wait for the client to take the answers.
  bool closeAtOnce_ = false;
  // By when the request being read must have come whole, head and body.
  Clock::time_point readDeadline_ = Clock::time_point::max();
  // The connection is closed when this passes; max() for never.
  Clock::time_point deadline_ = Clock::time_point::max();
  // Whether a wait of the timer is pending; it ends no later than
  // deadline_, which only the expiry check in timerFired() acts on.
  bool timerArmed_ = false;
};

}  // namespace vantorel::httpd
