#include "internal/httpd/server.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <linux/sockios.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/httpd/response.hpp"
#include "internal/httpd/target.hpp"
#include "internal/log/log.hpp"

namespace vantorel::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The server's own answers; none of these requests reaches the handler.
constexpr std::string_view badRequestBody = "400 Bad Request";
constexpr std::string_view headTooLargeBody = "431 Request Header Fields Too Large";
constexpr std::string_view unsupportedEncodingBody = "Unsupported transfer encoding";
constexpr std::string_view optionsAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";

constexpr auto firstAcceptPause = std::chrono::milliseconds(5);
constexpr auto longestAcceptPause = std::chrono::seconds(1);
// A connection that has not sent a whole first request head in this long
// is closed by a shutdown as if it were idle.
constexpr auto newConnectionGrace = std::chrono::seconds(5);
constexpr auto firstShutdownPollInterval = std::chrono::milliseconds(1);
constexpr auto longestShutdownPollInterval = std::chrono::milliseconds(500);
// How long a closing connection waits for its client to take the answers
// still queued for it, and how often it looks: soon at first, since on a
// near network the client has them a moment after they are sent.
constexpr auto closingLinger = std::chrono::seconds(5);
constexpr auto firstClosingPollInterval = std::chrono::milliseconds(1);
constexpr auto longestClosingPollInterval = std::chrono::milliseconds(50);
// Room for a whole head plus what a client may have sent after it.
constexpr std::size_t readBufferLimit = headLimit + 65536;
// What a read of a new request asks for at first: a whole small head.
constexpr std::size_t readChunk = 4096;

unsigned defaultThreadCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  unsigned count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 0;
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::max(count, 2u);
}

std::string systemText(const error_code& error) {
  return errors::systemErrorText(error.value());
}

// "a.b.c.d:port" for IPv4 peers, also those that reach an IPv6 listener;
// "[address]:port" for IPv6 peers.
std::string formatPeer(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

bool isTemporaryAcceptError(const error_code& error) {
  switch (error.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET:
    case ETIMEDOUT: case EINTR: case EAGAIN: case EPROTO: case EHOSTUNREACH: case ENETUNREACH:
      return error.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Whether a comma-separated header value holds token, in any letter case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoringCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool hasControlCharacter(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
  }
  return false;
}

// Reads a request straight into a Request: fields and body go where the
// handler reads them, without a copy in between and without a limit on one
// field beyond the limit on the whole head.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(static_cast<std::uint32_t>(headLimit));
    // Bodies are bounded below, where one too large is left unread instead
    // of failing the head.
    body_limit(boost::none);
  }

  // What the head says about framing, for refusal().
  std::size_t hosts = 0;
  std::size_t lengths = 0;
  bool listedLength = false;
  bool controlCharacter = false;
  std::size_t encodingFields = 0;
  std::string encodings;
  bool bodyTooLarge = false;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method = method;
    request_.target = target;
    request_.protoMajor = version / 10;
    request_.protoMinor = version % 10;
    request_.proto = request_.protoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  // The parser names the fields it knows, whatever their letter case.
  void on_field_impl(http::field known, beast::string_view name, beast::string_view value, error_code&) override {
    if (headerDone_) return;  // fields of a chunked body's trailer are not kept
    if (hasControlCharacter(value) || hasControlCharacter(name)) controlCharacter = true;
    if (known == http::field::host) ++hosts;
    if (known == http::field::content_length) {
      ++lengths;
      if (value.find(',') != beast::string_view::npos) listedLength = true;
    }
    if (known == http::field::transfer_encoding) {
      if (encodingFields++ > 0) encodings += ',';
      encodings.append(value.data(), value.size());
    }
    request_.header.add(name, value);
  }

  void on_header_impl(error_code&) override { headerDone_ = true; }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length <= bodyReadAheadLimit) request_.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view bytes, error_code& error) override { return take(bytes, error); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code& error) override {
    return take(bytes, error);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view bytes, error_code& error) {
    if (request_.body.size() + bytes.size() > bodyReadAheadLimit) {
      bodyTooLarge = true;
      error = http::error::body_limit;
      return 0;
    }
    request_.body.append(bytes.data(), bytes.size());
    return bytes.size();
  }

  Request& request_;
  bool headerDone_ = false;
};

}  // namespace

// What a connection needs while it reads and answers a request. A
// connection takes one from its thread's pool when bytes arrive and gives it
// back when it goes idle, so that an idle connection holds no buffers and a
// busy one allocates nothing for them.
struct Workspace {
  beast::flat_buffer buffer{readBufferLimit};
  Request request;
  Header responseHeader;
  std::string out;
  std::string body;
  std::optional<RequestParser> parser;
};

// Workspaces kept for reuse by the connections of one thread; touched only
// on that thread.
class WorkspacePool {
 public:
  std::unique_ptr<Workspace> take() {
    if (free_.empty()) return std::make_unique<Workspace>();
    std::unique_ptr<Workspace> workspace = std::move(free_.back());
    free_.pop_back();
    return workspace;
  }

  void giveBack(std::unique_ptr<Workspace> workspace) {
    // One that grew for a large request is not kept: the pool is for the
    // common small ones, and must not hold memory that no request uses.
    // A head's fields are no larger than the buffer that held the head.
    bool small = workspace->buffer.capacity() <= keptCapacity && workspace->out.capacity() <= keptCapacity &&
                 workspace->body.capacity() <= keptCapacity && workspace->request.body.capacity() <= keptCapacity;
    if (free_.size() < keptWorkspaces && small) free_.push_back(std::move(workspace));
  }

 private:
  // A thread serves one request at a time, but a request whose head or
  // response does not fit one read or write waits with its workspace.
  static constexpr std::size_t keptWorkspaces = 4;
  static constexpr std::size_t keptCapacity = 65536;
  std::vector<std::unique_ptr<Workspace>> free_;
};

// One accepted connection. Everything but the shutdown flag is touched only
// on the thread of the io_context that the connection belongs to.
struct Connection : std::enable_shared_from_this<Connection>, ConnectionLink {
  enum class State { New, Active, Idle, Closing };

  Connection(ServerState& server, WorkspacePool& pool, tcp::socket socket, const tcp::endpoint& remote);
  ~Connection() override;

  void expireAt(Clock::time_point deadline);
  void close();
  void closeIfIdle(Clock::time_point now);

  // The workspace, taken from the pool when the connection has none.
  Workspace& work();
  // Gives the workspace back unless it holds bytes not yet parsed.
  void releaseWorkIfIdle();
  // Reads what the client has sent without waiting. The connection holds a
  // workspace afterwards only when bytes came.
  enum class Read { Bytes, Nothing, Closed };
  Read readIfReady();
  // Gives the workspace back, discarding what it holds: the connection is
  // closed.
  void dropWork();

  void sendNow(std::string& bytes) override;
  std::optional<TakenConnection> takeOver() override;
  bool shuttingDown() const override;

  ServerState& server;
  WorkspacePool& pool;
  tcp::socket socket;
  asio::steady_timer timer;
  std::unique_ptr<Workspace> workspace;
  std::string peer;
  State state = State::New;
  Clock::time_point acceptedAt = Clock::now();
  std::atomic<bool> cancelled{false};
  bool released = false;

 private:
  void armTimer(Clock::time_point at);
  void timerFired();

  // The connection is closed when this passes; max() for never.
  Clock::time_point deadline_ = Clock::time_point::max();
  // Whether a wait of the timer is pending; it ends no later than
  // deadline_, which only the expiry check in timerFired() acts on.
  bool timerArmed_ = false;
};

struct ServerState {
  explicit ServerState(Settings s) : settings(std::move(s)) {}

  // The io_context (and its pool) for the next connection, in turn.
  std::size_t nextContext() {
    std::size_t index = next;
    next = (next + 1) % contexts.size();
    return index;
  }

  void startThreads();
  void stopThreads();

  Settings settings;
  std::atomic<bool> shuttingDown{false};
  std::atomic<unsigned short> boundPort{0};

  std::mutex mutex;
  std::condition_variable changed;
  bool accepting = false;
  std::optional<errors::Error> acceptFailure;
  struct Registered {
    std::weak_ptr<Connection> connection;
    asio::io_context* context;
  };
  std::unordered_map<Connection*, Registered> connections;

  // The listener has a context of its own, run by the thread that serves:
  // a handler that holds a connection thread must not hold up accepting.
  asio::io_context acceptContext{1};
  // One io_context per thread: a connection lives on one thread, so its
  // state needs no lock.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // One pool of workspaces per io_context, used only on its thread.
  std::vector<std::unique_ptr<WorkspacePool>> pools;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<unsigned> running{0};
  std::size_t next = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
};

// remote is the address that accepting returned: asked for afterwards, the
// socket has none once the client has reset the connection.
Connection::Connection(ServerState& s, WorkspacePool& p, tcp::socket sock, const tcp::endpoint& remote)
    : server(s), pool(p), socket(std::move(sock)), timer(socket.get_executor()), peer(formatPeer(remote)) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Reads and writes are tried at once and only waited for when the socket
  // is not ready.
  socket.non_blocking(true, ignored);
}

Connection::~Connection() {
  std::lock_guard lock(server.mutex);
  server.connections.erase(this);
  server.changed.notify_all();
}

Workspace& Connection::work() {
  if (!workspace) workspace = pool.take();
  return *workspace;
}

void Connection::releaseWorkIfIdle() {
  if (workspace && workspace->buffer.size() == 0) pool.giveBack(std::move(workspace));
}

Connection::Read Connection::readIfReady() {
  beast::flat_buffer& buffer = work().buffer;
  error_code error;
  std::size_t got = socket.read_some(buffer.prepare(std::min(readChunk, buffer.max_size() - buffer.size())), error);
  buffer.commit(got);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    releaseWorkIfIdle();
    return Read::Nothing;
  }
  // The end of the stream or a reset before a request: nothing to answer.
  if (error) return Read::Closed;
  return Read::Bytes;
}

void Connection::dropWork() {
  if (!workspace) return;
  workspace->buffer.clear();
  pool.giveBack(std::move(workspace));
}

// Closes the connection when deadline passes; time_point::max() for none.
// Deadlines move on with every request, mostly later: the timer is re-armed
// only when one moves earlier than the pending wait, and a wait that ends
// before the current deadline arms the next one itself.
void Connection::expireAt(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline == Clock::time_point::max()) return;
  if (timerArmed_ && timer.expiry() <= deadline) return;
  armTimer(deadline);
}

void Connection::armTimer(Clock::time_point at) {
  // Setting the expiry also cancels the wait before it.
  timer.expires_at(at);
  timerArmed_ = true;
  timer.async_wait([weak = weak_from_this()](const error_code& error) {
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
  cancelled.store(true, std::memory_order_relaxed);
  if (released) return;
  error_code ignored;
  socket.close(ignored);
}

void Connection::closeIfIdle(Clock::time_point now) {
  if (state == State::New && now - acceptedAt > newConnectionGrace) close();
  // An idle connection may still have answers on their way: its coroutine
  // stops waiting and closes it after them.
  if (state == State::Idle) {
    error_code ignored;
    socket.cancel(ignored);
  }
}

void Connection::sendNow(std::string& bytes) {
  if (released || bytes.empty()) return;
  error_code error;
  socket.non_blocking(true, error);
  std::size_t sent = socket.write_some(asio::buffer(bytes), error);
  bytes.erase(0, sent);
}

std::optional<TakenConnection> Connection::takeOver() {
  if (released) return std::nullopt;
  deadline_ = Clock::time_point::max();
  timerArmed_ = false;
  timer.expires_at(Clock::time_point::max());
  error_code error;
  int fd = socket.release(error);
  if (error) return std::nullopt;
  released = true;
  TakenConnection taken{fd, {}};
  if (workspace) {
    beast::flat_buffer& buffer = workspace->buffer;
    taken.buffered.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
  }
  return taken;
}

bool Connection::shuttingDown() const { return server.shuttingDown.load(std::memory_order_relaxed); }

namespace {

Clock::time_point deadlineAfter(Clock::time_point start, duration::Duration limit) {
  if (limit <= duration::Duration::zero()) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(limit);
}

// Sends one of the server's own answers and closes the connection.
asio::awaitable<void> writeAndClose(Connection& connection, const std::string& answer) {
  connection.expireAt(deadlineAfter(Clock::now(), connection.server.settings.writeTimeout));
  auto buffers = asio::buffer(answer);
  auto written = co_await asio::async_write(connection.socket, buffers, useTuple);
  (void)written;
  error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.close();
}

// The body of the request whose head the parser has read: read ahead when
// small enough, else left unread. False when the connection must close.
asio::awaitable<bool> readBody(Connection& connection, RequestParser& parser, Request& request) {
  boost::optional<std::uint64_t> length = parser.content_length();
  if (length && *length > bodyReadAheadLimit) {
    request.bodyComplete = false;
    co_return true;
  }
  if (request.protoMinor >= 1 && hasToken(request.header.get("Expect"), "100-continue")) {
    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    auto interimBuffer = asio::buffer(interim);
    auto sent = co_await asio::async_write(connection.socket, interimBuffer, useTuple);
    if (std::get<0>(sent)) co_return false;
  }
  auto result = co_await http::async_read(connection.socket, connection.work().buffer, parser, useTuple);
  error_code error = std::get<0>(result);
  if (parser.bodyTooLarge) {
    request.body.clear();
    request.bodyComplete = false;
    co_return true;
  }
  co_return !error;
}

// What the head says about the request before any handler sees it: an
// answer of the server's own, or nothing when the request may go on.
std::optional<std::pair<int, std::string_view>> refusal(const RequestParser& parser, const Request& request) {
  if (parser.controlCharacter) return std::pair{400, badRequestBody};
  if (request.protoMinor == 1 && parser.hosts == 0) return std::pair{400, badRequestBody};
  if (parser.hosts > 1 || parser.lengths > 1 || parser.listedLength) return std::pair{400, badRequestBody};
  if (parser.encodingFields > 0) {
    // Framing that two parties could read differently is refused rather
    // than guessed: it is how requests are smuggled past a proxy.
    if (parser.lengths > 0) return std::pair{400, badRequestBody};
    std::string_view only = parser.encodings;
    while (!only.empty() && (only.front() == ' ' || only.front() == '\t')) only.remove_prefix(1);
    while (!only.empty() && (only.back() == ' ' || only.back() == '\t')) only.remove_suffix(1);
    if (!equalsIgnoringCase(only, "chunked")) return std::pair{501, unsupportedEncodingBody};
    if (request.protoMinor == 0) return std::pair{400, badRequestBody};
  }
  return std::nullopt;
}

// Empties a reused request; its strings keep their storage.
void clearRequest(Request& request) {
  request.method.clear();
  request.target.clear();
  request.path.clear();
  request.rawPath.clear();
  request.query.clear();
  request.proto.clear();
  request.protoMajor = 1;
  request.protoMinor = 1;
  request.host.clear();
  request.header.clear();
  request.remoteAddress.clear();
  request.body.clear();
  request.bodyComplete = true;
  request.context = Context{};
}

// Parses the head from what the buffer holds, without going through an
// asynchronous read. Returns the bytes the parser took, which are the whole
// head once it is done; error is set when the head is bad.
std::size_t parseBufferedHead(Connection& connection, RequestParser& parser, error_code& error) {
  beast::flat_buffer& buffer = connection.work().buffer;
  std::size_t used = parser.put(buffer.data(), error);
  buffer.consume(used);
  if (error == http::error::need_more) error = {};
  return used;
}

// Sends one of the server's own plain-text answers and closes the
// connection. The answer lives in this frame, not in the caller's.
asio::awaitable<void> answerAndClose(Connection& connection, int status, std::string_view body) {
  std::string answer = plainAnswer(status, body);
  co_await writeAndClose(connection, answer);
}

// What the head says must happen before the request reaches the handler.
struct HeadOutcome {
  bool proceed = false;   // hand the request to the handler
  int status = 0;         // else the server's own answer, when not 0
  std::string_view body;  // and its body
};

// Checks a head the parser has read completely and fills in what the
// request needs from it besides the fields.
HeadOutcome acceptHead(Connection& connection, const RequestParser& parser, Request& request) {
  if (auto refused = refusal(parser, request)) return {false, refused->first, refused->second};
  request.host = request.header.get("Host");
  request.remoteAddress = connection.peer;
  bool optionsAsterisk = request.target == "*" && request.method == "OPTIONS";
  if (!optionsAsterisk &&
      !parseTarget(request.target, request.rawPath, request.path, request.query, request.host)) {
    return {false, 400, badRequestBody};
  }
  return {true, 0, {}};
}

// What the handler left: whether there is a response to send, and whether
// the connection may carry another request after it.
struct Answer {
  bool send = false;
  bool keepAlive = false;
};

// Runs the handler (or answers OPTIONS * itself) and frames its response
// into the workspace's out buffer.
Answer answer(Connection& connection, Workspace& work) {
  ServerState& server = connection.server;
  Request& request = work.request;
  std::string_view connectionField = request.header.get("Connection");
  bool keepAlive = request.protoMinor >= 1 ? !hasToken(connectionField, "close")
                                           : hasToken(connectionField, "keep-alive");
  keepAlive = keepAlive && request.bodyComplete;

  std::string& out = work.out;
  out.clear();
  if (request.target == "*" && request.method == "OPTIONS") {
    if (server.shuttingDown.load(std::memory_order_relaxed)) keepAlive = false;
    out.append(optionsAnswer);
    appendDate(out);
    if (!keepAlive && request.protoMinor >= 1) out.append("Connection: close\r\n");
    if (keepAlive && request.protoMinor == 0) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    return {true, keepAlive};
  }
  request.context.setCancellation(&connection.cancelled);
  work.responseHeader.clear();
  work.body.clear();
  ServerResponse response(connection, request, keepAlive, out, work.responseHeader, work.body);
  bool answered = true;
  try {
    server.settings.handler(response, request);
  } catch (const AbortResponse&) {
    answered = false;
  } catch (const std::exception& failure) {
    log::process().printf("http: panic serving {}: {}", connection.peer, failure.what());
    answered = false;
  } catch (...) {
    log::process().printf("http: panic serving {}: unknown failure", connection.peer);
    answered = false;
  }
  if (response.takenOver()) return {false, false};
  if (!answered) {
    connection.close();
    return {false, false};
  }
  response.finish();
  return {true, response.keepAlive()};
}

// Reads one request and answers it. False when the connection must close.
// The common case, a head that came whole and a response the socket takes
// at once, waits for nothing here; the waits are in small coroutines of
// their own, so that this frame stays small.
asio::awaitable<bool> serveRequest(Connection& connection) {
  Workspace& work = connection.work();
  Request& request = work.request;
  clearRequest(request);
  RequestParser& parser = work.parser.emplace(request);

  error_code headError;
  std::size_t headBytes = parseBufferedHead(connection, parser, headError);
  if (!headError && !parser.is_header_done()) {
    auto headResult = co_await http::async_read_header(connection.socket, work.buffer, parser, useTuple);
    headError = std::get<0>(headResult);
    headBytes += std::get<1>(headResult);
  }
  // The parser counts only what it has not parsed yet against its limit;
  // the whole head is held to it here.
  bool headTooLarge = headError == http::error::header_limit || headError == http::error::buffer_overflow ||
                      (!headError && headBytes > headLimit);
  if (headTooLarge) {
    co_await answerAndClose(connection, 431, headTooLargeBody);
    co_return false;
  }
  if (headError) {
    bool parseError = headError.category() == http::make_error_code(http::error::bad_target).category() &&
                      headError != http::error::end_of_stream && headError != http::error::partial_message;
    if (parseError) co_await answerAndClose(connection, 400, badRequestBody);
    co_return false;
  }
  Clock::time_point writeDeadline = deadlineAfter(Clock::now(), connection.server.settings.writeTimeout);
  connection.state = Connection::State::Active;

  HeadOutcome head = acceptHead(connection, parser, request);
  if (!head.proceed) {
    co_await answerAndClose(connection, head.status, head.body);
    co_return false;
  }
  if (!parser.is_done()) {
    bool bodyRead = co_await readBody(connection, parser, request);
    if (!bodyRead) co_return false;
  }

  Answer answered = answer(connection, work);
  if (!answered.send) co_return false;

  // The response had to be written by the write deadline; a handler that
  // ran past it leaves nothing to send.
  if (Clock::now() >= writeDeadline) {
    connection.close();
    co_return false;
  }
  connection.expireAt(writeDeadline);
  // Most responses fit the socket's send buffer: write at once, and wait
  // only for what it does not take.
  std::string& out = work.out;
  error_code writeError;
  std::size_t sent = connection.socket.write_some(asio::buffer(out), writeError);
  if (writeError && writeError != asio::error::would_block) co_return false;
  if (sent < out.size()) {
    auto rest = asio::buffer(out) + sent;
    auto written = co_await asio::async_write(connection.socket, rest, useTuple);
    if (std::get<0>(written)) co_return false;
  }
  if (!answered.keepAlive) {
    error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  co_return true;
}

// Bytes written to the socket that the client has not acknowledged yet.
int unacknowledgedBytes(tcp::socket& socket) {
  int bytes = 0;
  if (ioctl(socket.native_handle(), SIOCOUTQ, &bytes) != 0) return 0;
  return bytes;
}

// Reads and drops what the client still sends, requests that will not be
// answered; true once it has closed its side or the connection has failed.
// Takes at most a few reads per look, so that a client that keeps sending
// cannot hold the thread.
bool clientGone(tcp::socket& socket) {
  constexpr int readsPerLook = 16;
  char scratch[4096];
  for (int i = 0; i < readsPerLook; ++i) {
    ssize_t n = recv(socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

// Ends a connection after its last answer. Closing a socket with requests
// still unread makes the system reset the connection and throw away what it
// has not delivered yet, so the end of the stream is sent after the answers
// and the close waits until the client has them all, or closingLinger.
asio::awaitable<void> closeAfterAnswers(Connection& connection) {
  if (!connection.released && !connection.cancelled.load(std::memory_order_relaxed)) {
    connection.state = Connection::State::Closing;
    error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer pause(connection.socket.get_executor());
    Clock::time_point limit = Clock::now() + closingLinger;
    auto interval = std::chrono::duration_cast<Clock::duration>(firstClosingPollInterval);
    while (connection.socket.is_open() && unacknowledgedBytes(connection.socket) > 0 &&
           !clientGone(connection.socket) && Clock::now() < limit) {
      pause.expires_after(interval);
      auto waited = co_await pause.async_wait(useTuple);
      (void)waited;
      interval = std::min<Clock::duration>(interval * 2, longestClosingPollInterval);
    }
  }
  connection.expireAt(Clock::time_point::max());
  connection.close();
}

asio::awaitable<void> runConnection(std::shared_ptr<Connection> connection) {
  ServerState& server = connection->server;
  const Settings& settings = server.settings;
  for (bool first = true;; first = false) {
    Clock::time_point readDeadline;
    if (first) {
      readDeadline = deadlineAfter(connection->acceptedAt, settings.readTimeout);
      connection->expireAt(readDeadline);
    } else {
      connection->state = Connection::State::Idle;
      if (server.shuttingDown.load(std::memory_order_relaxed)) break;
      Clock::time_point now = Clock::now();
      duration::Duration idle = settings.idleTimeout == duration::Duration::zero() ? settings.readTimeout
                                                                                     : settings.idleTimeout;
      connection->expireAt(deadlineAfter(now, idle));
    }
    // An idle connection holds no read buffer: wait until the client sends.
    connection->releaseWorkIfIdle();
    Connection::Read read = connection->workspace ? Connection::Read::Bytes : Connection::Read::Nothing;
    while (read == Connection::Read::Nothing) {
      auto ready = co_await connection->socket.async_wait(tcp::socket::wait_read, useTuple);
      if (std::get<0>(ready)) break;
      read = connection->readIfReady();
    }
    if (read != Connection::Read::Bytes) break;
    if (!first) {
      connection->state = Connection::State::Active;
      connection->expireAt(deadlineAfter(Clock::now(), settings.readTimeout));
    }
    // Whatever still escapes a request ends its connection, not the server.
    bool keep = false;
    try {
      keep = co_await serveRequest(*connection);
    } catch (const std::exception& failure) {
      log::process().printf("http: connection from {} failed: {}", connection->peer, failure.what());
    }
    if (!keep) break;
  }
  // The workspace is not needed for the close; a deadline still set, such as
  // the write deadline, also bounds it.
  connection->dropWork();
  co_await closeAfterAnswers(*connection);
}

asio::awaitable<void> acceptLoop(ServerState& server) {
  auto pause = std::chrono::duration_cast<Clock::duration>(firstAcceptPause);
  asio::steady_timer pauseTimer(server.acceptContext.get_executor());
  tcp::endpoint remote;
  for (;;) {
    std::size_t index = server.nextContext();
    asio::io_context& target = *server.contexts[index];
    auto accepted = co_await server.acceptor->async_accept(target, remote, useTuple);
    error_code error = std::get<0>(accepted);
    if (!error) {
      pause = std::chrono::duration_cast<Clock::duration>(firstAcceptPause);
      auto connection =
          std::make_shared<Connection>(server, *server.pools[index], std::move(std::get<1>(accepted)), remote);
      {
        std::lock_guard lock(server.mutex);
        server.connections.emplace(connection.get(), ServerState::Registered{connection, &target});
      }
      asio::co_spawn(target, runConnection(std::move(connection)), asio::detached);
      continue;
    }
    if (server.shuttingDown.load() || error == asio::error::operation_aborted) break;
    if (isTemporaryAcceptError(error)) {
      log::process().printf("http: Accept error: accept tcp {}: {}; retrying in {}", server.settings.address,
                            systemText(error), duration::format(pause));
      pauseTimer.expires_after(pause);
      auto waited = co_await pauseTimer.async_wait(useTuple);
      (void)waited;
      pause = std::min<Clock::duration>(pause * 2, longestAcceptPause);
      continue;
    }
    std::lock_guard lock(server.mutex);
    server.acceptFailure = errors::Error("accept tcp " + server.settings.address + ": " + systemText(error));
    break;
  }
  std::lock_guard lock(server.mutex);
  server.accepting = false;
  server.changed.notify_all();
}

// The port of ":port", a number or a name from the services database.
std::expected<unsigned short, errors::Error> resolvePort(const std::string& address) {
  std::string listen = "listen tcp " + address + ": ";
  if (address.empty() || address[0] != ':') return std::unexpected(errors::Error(listen + "missing port"));
  std::string port = address.substr(1);
  bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    if (port.size() > 5 || std::stoul(port) > 65535) return std::unexpected(errors::Error(listen + "invalid port"));
    return static_cast<unsigned short>(std::stoul(port));
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr) {
    return std::unexpected(errors::Error(listen + "unknown port"));
  }
  return ntohs(static_cast<unsigned short>(found->s_port));
}

// A listening socket on every local address: IPv6 taking IPv4 too, or
// IPv4 alone where the system has no IPv6.
std::expected<std::unique_ptr<tcp::acceptor>, errors::Error> listen(asio::io_context& context,
                                                                      const std::string& address) {
  auto port = resolvePort(address);
  if (!port) return std::unexpected(port.error());
  auto acceptor = std::make_unique<tcp::acceptor>(context);
  error_code error;
  tcp::endpoint endpoint(tcp::v6(), *port);
  acceptor->open(tcp::v6(), error);
  if (error == asio::error::address_family_not_supported) {
    endpoint = tcp::endpoint(tcp::v4(), *port);
    acceptor->open(tcp::v4(), error);
  } else if (!error) {
    acceptor->set_option(asio::ip::v6_only(false), error);
  }
  std::string_view step = "socket";
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) {
    step = "bind";
    acceptor->bind(endpoint, error);
  }
  if (!error) {
    step = "listen";
    acceptor->listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return std::unexpected(
        errors::Error("listen tcp " + address + ": " + std::string(step) + ": " + systemText(error)));
  }
  return acceptor;
}

}  // namespace

void ServerState::startThreads() {
  for (auto& context : contexts) {
    work.push_back(asio::make_work_guard(*context));
    running.fetch_add(1);
    threads.emplace_back([this, context = context.get()] {
      context->run();
      std::lock_guard lock(mutex);
      running.fetch_sub(1);
      changed.notify_all();
    });
  }
}

void ServerState::stopThreads() {
  work.clear();
  for (auto& context : contexts) context->stop();
  std::unique_lock lock(mutex);
  // A thread still inside a handler cannot be stopped; the process is about
  // to end, so it is left to the exit rather than waited for.
  changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return running.load() == 0; });
}

Server::Server(Settings settings) : state_(std::make_unique<ServerState>(std::move(settings))) {
  unsigned threads = state_->settings.threads != 0 ? state_->settings.threads : defaultThreadCount();
  for (unsigned i = 0; i < threads; ++i) {
    state_->contexts.push_back(std::make_unique<asio::io_context>(1));
    state_->pools.push_back(std::make_unique<WorkspacePool>());
  }
}

Server::~Server() {
  if (state_->threads.empty()) return;
  state_->stopThreads();
  if (state_->running.load() == 0) {
    for (std::thread& thread : state_->threads) thread.join();
    return;
  }
  for (std::thread& thread : state_->threads) thread.detach();
  // Threads that still run use the server's state until the process ends.
  (void)state_.release();
}

unsigned short Server::port() const { return state_->boundPort.load(); }

bool Server::workersAnswer(Clock::time_point deadline) const {
  // Shared with the no-ops, which may run long after a caller gave up.
  struct Probe {
    std::mutex mutex;
    std::condition_variable answered;
    std::size_t waiting = 0;
  };
  auto probe = std::make_shared<Probe>();
  probe->waiting = state_->contexts.size();
  for (auto& context : state_->contexts) {
    asio::post(*context, [probe] {
      std::lock_guard lock(probe->mutex);
      if (--probe->waiting == 0) probe->answered.notify_all();
    });
  }
  std::unique_lock lock(probe->mutex);
  return probe->answered.wait_until(lock, deadline, [&] { return probe->waiting == 0; });
}

std::expected<void, errors::Error> Server::listenAndServe() {
  ServerState& impl = *state_;
  if (impl.shuttingDown.load()) return {};
  auto acceptor = listen(impl.acceptContext, impl.settings.address);
  if (!acceptor) return std::unexpected(acceptor.error());
  {
    std::lock_guard lock(impl.mutex);
    // A shutdown that came while binding closes the new listener again.
    if (impl.shuttingDown.load()) return {};
    impl.acceptor = std::move(*acceptor);
    impl.boundPort.store(impl.acceptor->local_endpoint().port());
    impl.accepting = true;
  }
  impl.startThreads();
  if (impl.settings.onListening) impl.settings.onListening(*this);
  asio::co_spawn(impl.acceptContext, acceptLoop(impl), asio::detached);
  impl.acceptContext.run();

  std::lock_guard lock(impl.mutex);
  if (impl.acceptFailure) return std::unexpected(*impl.acceptFailure);
  return {};
}

bool Server::shutdown(Clock::time_point limit) {
  ServerState& impl = *state_;
  {
    std::unique_lock lock(impl.mutex);
    impl.shuttingDown.store(true);
    if (impl.acceptor) {
      asio::post(impl.acceptContext, [&impl] {
        error_code ignored;
        impl.acceptor->close(ignored);
      });
    }
    impl.changed.wait_until(lock, limit, [&] { return !impl.accepting; });
  }

  std::minstd_rand random(std::random_device{}());
  auto interval = std::chrono::duration_cast<Clock::duration>(firstShutdownPollInterval);
  for (;;) {
    {
      std::lock_guard lock(impl.mutex);
      if (impl.connections.empty()) return true;
      Clock::time_point now = Clock::now();
      // No owning pointer is taken here: dropping the last one would run the
      // connection's destructor, which takes this lock.
      for (auto& [pointer, registered] : impl.connections) {
        asio::post(*registered.context, [weak = registered.connection, now] {
          if (std::shared_ptr<Connection> alive = weak.lock()) alive->closeIfIdle(now);
        });
      }
    }
    Clock::time_point now = Clock::now();
    if (now >= limit) return false;
    auto jitter = Clock::duration(std::uniform_int_distribution<Clock::rep>(0, interval.count() / 10)(random));
    std::unique_lock lock(impl.mutex);
    impl.changed.wait_until(lock, std::min(limit, now + interval + jitter),
                            [&] { return impl.connections.empty(); });
    interval = std::min<Clock::duration>(interval * 2, longestShutdownPollInterval);
  }
}

}  // namespace vantorel::httpd
