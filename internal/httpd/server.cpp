#include "internal/httpd/server.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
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
constexpr std::string_view versionNotSupportedBody = "505 HTTP Version Not Supported";
constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
// What a handler's read of a request body fails with.
constexpr std::string_view clientGoneText = "request body: the client closed the connection";
constexpr std::string_view readTimeoutText = "request body: read time-out";
constexpr std::string_view malformedBodyText = "request body: ";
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
// The most a read of the rest of a large head asks for at once.
constexpr std::size_t headReadChunk = 65536;
// Body bytes are read in pieces of this size, so that a connection holds
// little more than its head, whatever the body's length.
constexpr std::size_t bodyReadChunk = 16384;
// A chunk's size line and the trailer must fit in this many bytes.
constexpr std::size_t bodyBufferLimit = 65536;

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

// Reads a request head straight into a Request, without a copy in between
// and without a limit on one field beyond the limit on the whole head, and
// then the body into whatever its reader points it at.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(static_cast<std::uint32_t>(headLimit));
    // A body's length is bounded where it is read.
    body_limit(boost::none);
  }

  // What the head says about framing, for refusal().
  std::size_t hosts = 0;
  std::size_t lengths = 0;
  bool listedLength = false;
  bool controlCharacter = false;
  std::size_t encodingFields = 0;
  std::string encodings;

  // Where body bytes go from now on: into the span, until it is full, or
  // nowhere, when a body nobody reads is dropped.
  void bodyInto(std::span<char> into) {
    sink_ = into;
    filled_ = 0;
    dropping_ = false;
  }
  void dropBody() { dropping_ = true; }
  // Bytes put into the span since bodyInto().
  std::size_t filled() const { return filled_; }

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
    if (known == http::field::host) {
      if (hosts++ == 0) request_.host = value;
    }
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

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view bytes, error_code& error) override { return take(bytes, error); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code& error) override {
    return take(bytes, error);
  }

  void on_finish_impl(error_code&) override {}

  // Takes what fits; the parser keeps the rest for the next read.
  std::size_t take(beast::string_view bytes, error_code& error) {
    if (dropping_) return bytes.size();
    std::size_t taken = std::min(bytes.size(), sink_.size() - filled_);
    std::memcpy(sink_.data() + filled_, bytes.data(), taken);
    filled_ += taken;
    if (taken < bytes.size()) error = http::error::need_buffer;
    return taken;
  }

  Request& request_;
  bool headerDone_ = false;
  std::span<char> sink_;
  std::size_t filled_ = 0;
  bool dropping_ = false;
};

// The version a request line ends with, read before the parser sees it:
// the parser knows only 1.0 and 1.1, while a later 1.x is served as 1.1
// and a later major version gets an answer of its own.
enum class LineVersion { Incomplete, AsIs, Later1x, Unsupported };

// from: where to search for the line's end, since a line that comes in
// pieces is looked at again with each.
LineVersion checkLineVersion(std::string_view buffered, std::size_t from, std::size_t& minorAt) {
  std::size_t end = buffered.find('\n', from);
  if (end == std::string_view::npos) return LineVersion::Incomplete;
  std::string_view line = buffered.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view name = "HTTP/";
  if (line.size() < name.size() + 4 || line[line.size() - name.size() - 4] != ' ') return LineVersion::AsIs;
  std::string_view version = line.substr(line.size() - name.size() - 3);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!version.starts_with(name) || !digit(version[5]) || version[6] != '.' || !digit(version[7])) {
    return LineVersion::AsIs;
  }
  if (version[5] >= '2') return LineVersion::Unsupported;
  if (version[5] == '1' && version[7] > '1') {
    minorAt = line.size() - 1;
    return LineVersion::Later1x;
  }
  return LineVersion::AsIs;
}

}  // namespace

struct Connection;

// The body of the request being served: read when its handler asks for it,
// and what is left of it dropped after the response.
class RequestBody final : public BodyReader {
 public:
  // A new request, whose head parser has read.
  void begin(Connection& connection, RequestParser& parser, bool expectsContinue);
  std::expected<std::size_t, errors::Error> read(std::span<char> into) override;

  // Whether the body has been read to its end, or the request has none.
  bool ended() const { return parser_ == nullptr || parser_->is_done(); }
  bool failed() const { return failure_.has_value(); }
  // Whether the rest can be read and dropped after the response, so that
  // the connection may carry the next request: not after a failed read,
  // not when the client waits for a "100 Continue" that never came (it may
  // never send the body), not when more is announced than is dropped.
  bool restCanBeDropped() const;

 private:
  std::unexpected<errors::Error> fail(std::string text);

  Connection* connection_ = nullptr;
  RequestParser* parser_ = nullptr;
  bool continueOwed_ = false;
  std::optional<errors::Error> failure_;
};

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
  RequestBody requestBody;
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
                 workspace->body.capacity() <= keptCapacity;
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
  // Draining: the response is sent and what its handler left of the
  // request body is being dropped.
  enum class State { New, Active, Draining, Idle, Closing };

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
  // Reads up to chunk bytes into the workspace's buffer without waiting.
  Read readSome(std::size_t chunk);
  // Reads more into the buffer, waiting for it, holding the thread, until
  // deadline: for a handler, which runs synchronously.
  std::expected<void, errors::Error> receiveWithin(Clock::time_point deadline);
  // Sends all of bytes, waiting as receiveWithin() does.
  bool sendWithin(std::string_view bytes, Clock::time_point deadline);
  // Gives the workspace back, discarding what it holds: the connection is
  // closed.
  void dropWork();

  void sendNow(std::string& bytes) override;
  std::optional<TakenConnection> takeOver() override;
  bool mayKeepAlive() const override;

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
  // By when the request being read must have come whole, head and body.
  Clock::time_point readDeadline = Clock::time_point::max();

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
  Read read = readSome(readChunk);
  if (read == Read::Nothing) releaseWorkIfIdle();
  return read;
}

Connection::Read Connection::readSome(std::size_t chunk) {
  beast::flat_buffer& buffer = work().buffer;
  error_code error;
  std::size_t got = socket.read_some(buffer.prepare(std::min(chunk, buffer.max_size() - buffer.size())), error);
  buffer.commit(got);
  if (error == asio::error::would_block || error == asio::error::try_again) return Read::Nothing;
  // The end of the stream or a reset: nothing more comes.
  if (error) return Read::Closed;
  return Read::Bytes;
}

namespace {

// Waits until fd is ready for events or deadline passes; false then, or on
// a failure.
bool awaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    pollfd ready{fd, events, 0};
    int got = ::poll(&ready, 1, timeout);
    if (got > 0) return true;
    if (got == 0 || errno != EINTR) return false;
  }
}

}  // namespace

std::expected<void, errors::Error> Connection::receiveWithin(Clock::time_point deadline) {
  for (;;) {
    Read read = readSome(bodyReadChunk);
    if (read == Read::Bytes) return {};
    if (read == Read::Closed) return std::unexpected(errors::Error(std::string(clientGoneText)));
    if (!awaitReady(socket.native_handle(), POLLIN, deadline)) {
      return std::unexpected(errors::Error(std::string(readTimeoutText)));
    }
  }
}

bool Connection::sendWithin(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    error_code error;
    std::size_t sent = socket.write_some(asio::buffer(bytes), error);
    bytes.remove_prefix(sent);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      if (!awaitReady(socket.native_handle(), POLLOUT, deadline)) return false;
    } else if (error) {
      return false;
    }
  }
  return true;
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
  // stops waiting and closes it after them. One that drops the rest of a
  // body stops too: no next request will follow it.
  if (state == State::Idle || state == State::Draining) {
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

bool Connection::mayKeepAlive() const {
  if (server.shuttingDown.load(std::memory_order_relaxed)) return false;
  return workspace == nullptr || workspace->requestBody.restCanBeDropped();
}

void RequestBody::begin(Connection& connection, RequestParser& parser, bool expectsContinue) {
  connection_ = &connection;
  parser_ = &parser;
  continueOwed_ = expectsContinue && !parser.is_done();
  failure_.reset();
  // From here on each put() goes on through chunk after chunk, until the
  // reader's span is full or the buffer is used up.
  parser.eager(true);
}

std::unexpected<errors::Error> RequestBody::fail(std::string text) {
  failure_.emplace(std::move(text));
  return std::unexpected(*failure_);
}

std::expected<std::size_t, errors::Error> RequestBody::read(std::span<char> into) {
  if (failure_) return std::unexpected(*failure_);
  if (ended() || into.empty()) return 0;
  Connection& connection = *connection_;
  if (continueOwed_) {
    continueOwed_ = false;
    if (!connection.sendWithin(continueAnswer, connection.readDeadline)) return fail(std::string(clientGoneText));
  }
  beast::flat_buffer& buffer = connection.work().buffer;
  parser_->bodyInto(into);
  for (;;) {
    if (buffer.size() > 0) {
      error_code error;
      std::size_t used = parser_->put(buffer.data(), error);
      buffer.consume(used);
      if (error && error != http::error::need_more && error != http::error::need_buffer) {
        // What came before the fault is the reader's; the next read fails.
        std::unexpected<errors::Error> failed = fail(std::string(malformedBodyText) + error.message());
        if (parser_->filled() > 0) return parser_->filled();
        return failed;
      }
      if (parser_->filled() > 0 || parser_->is_done()) return parser_->filled();
      // What the parser cannot use yet is a chunk's size line or the
      // trailer, which must not grow without bound.
      if (buffer.size() >= bodyBufferLimit) return fail(std::string(malformedBodyText) + "chunk line too long");
    }
    auto received = connection.receiveWithin(connection.readDeadline);
    if (!received) return fail(received.error().text());
  }
}

// g++ 12 takes the empty boost::optional that the parser returns for a
// chunked body for one it may read uninitialised, at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
bool RequestBody::restCanBeDropped() const {
  if (ended()) return true;
  if (failure_ || continueOwed_) return false;
  boost::optional<std::uint64_t> announced = parser_->content_length_remaining();
  return !announced || *announced <= unreadBodyLimit;
}
#pragma GCC diagnostic pop

namespace {

Clock::time_point deadlineAfter(Clock::time_point start, duration::Duration limit) {
  return duration::deadlineOrNever(start, limit);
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

// What the head says about the request before any handler sees it: an
// answer of the server's own, or nothing when the request may go on.
std::optional<std::pair<int, std::string_view>> refusal(const RequestParser& parser, const Request& request) {
  if (parser.controlCharacter) return std::pair{400, badRequestBody};
  if (request.protoMinor >= 1 && parser.hosts == 0) return std::pair{400, badRequestBody};
  if (parser.hosts > 1 || parser.lengths > 1 || parser.listedLength) return std::pair{400, badRequestBody};
  // A host that is no host, such as one with a blank or a quote, would
  // also forge the request log line.
  if (parser.hosts == 1 && !isValidHost(request.host)) return std::pair{400, badRequestBody};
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
  request.body = nullptr;
  request.context = Context{};
}

// How far reading a request head has come.
struct HeadProgress {
  enum class End { NeedMore, Done, TooLarge, Malformed, VersionNotSupported, Gone };
  End end = End::NeedMore;
  std::size_t bytes = 0;      // taken by the parser: the whole head once done
  bool started = false;       // past the empty lines a request may follow
  bool lineChecked = false;   // the request line's version has been read
  std::size_t lineScanned = 0;  // bytes searched for the request line's end
  char laterMinor = 0;        // the digit of a 1.x version above 1.1
};

// Takes empty lines before a request line away: a client may send one
// after a body. false while the buffer holds nothing else.
bool skipEmptyLines(beast::flat_buffer& buffer) {
  const char* data = static_cast<const char*>(buffer.data().data());
  std::size_t size = buffer.size();
  std::size_t skip = 0;
  for (;;) {
    if (skip < size && data[skip] == '\n') {
      skip += 1;
    } else if (skip + 1 < size && data[skip] == '\r' && data[skip + 1] == '\n') {
      skip += 2;
    } else {
      break;
    }
  }
  buffer.consume(skip);
  // A lone CR may be the start of one more empty line.
  return buffer.size() > 1 || (buffer.size() == 1 && data[skip] != '\r');
}

// Parses what the buffer holds of the head, without waiting for more.
void parseBufferedHead(beast::flat_buffer& buffer, RequestParser& parser, HeadProgress& head) {
  using End = HeadProgress::End;
  if (!head.started) {
    if (!skipEmptyLines(buffer)) return;
    head.started = true;
  }
  if (!head.lineChecked) {
    char* data = static_cast<char*>(buffer.data().data());
    std::string_view buffered(data, buffer.size());
    std::size_t minorAt = 0;
    LineVersion version = checkLineVersion(buffered, head.lineScanned, minorAt);
    head.lineScanned = buffered.size();
    if (version == LineVersion::Unsupported) {
      head.end = End::VersionNotSupported;
      return;
    }
    if (version == LineVersion::Later1x) {
      head.laterMinor = data[minorAt];
      data[minorAt] = '1';
    }
    head.lineChecked = version != LineVersion::Incomplete;
  }
  error_code error;
  std::size_t used = parser.put(buffer.data(), error);
  buffer.consume(used);
  head.bytes += used;
  if (error == http::error::need_more) error = {};
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    head.end = End::TooLarge;
  } else if (error) {
    head.end = End::Malformed;
  } else if (parser.is_header_done()) {
    // The parser counts only what it has not parsed yet against its limit;
    // the whole head is held to it here.
    head.end = head.bytes > headLimit ? End::TooLarge : End::Done;
  }
}

// Reads until the head is whole, or cannot be.
asio::awaitable<void> readRestOfHead(Connection& connection, RequestParser& parser, HeadProgress& head) {
  beast::flat_buffer& buffer = connection.work().buffer;
  while (head.end == HeadProgress::End::NeedMore) {
    // A large head is read in larger pieces as it grows.
    Connection::Read read = connection.readSome(std::clamp(buffer.size(), readChunk, headReadChunk));
    if (read == Connection::Read::Nothing) {
      auto ready = co_await connection.socket.async_wait(tcp::socket::wait_read, useTuple);
      if (std::get<0>(ready)) head.end = HeadProgress::End::Gone;
      continue;
    }
    if (read == Connection::Read::Closed) {
      head.end = HeadProgress::End::Gone;
      continue;
    }
    parseBufferedHead(buffer, parser, head);
  }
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
  // "close" ends the connection on every version; HTTP/1.0 keeps it only
  // when asked to.
  bool keepAlive = !hasToken(connectionField, "close") &&
                   (request.protoMinor >= 1 || hasToken(connectionField, "keep-alive"));

  std::string& out = work.out;
  out.clear();
  if (request.target == "*" && request.method == "OPTIONS") {
    if (!connection.mayKeepAlive()) keepAlive = false;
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

// Reads and drops what the handler left of the request body, up to
// unreadBodyLimit bytes and within the read deadline. True when the body
// ended, so that the connection can carry the next request.
asio::awaitable<bool> dropRestOfBody(Connection& connection) {
  connection.state = Connection::State::Draining;
  connection.expireAt(connection.readDeadline);
  Workspace& work = connection.work();
  RequestParser& parser = *work.parser;
  parser.dropBody();
  std::size_t dropped = 0;
  for (;;) {
    beast::flat_buffer& buffer = work.buffer;
    if (buffer.size() > 0) {
      error_code error;
      std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      dropped += used;
      if (error && error != http::error::need_more) co_return false;
      if (dropped > unreadBodyLimit) co_return false;
      if (parser.is_done()) co_return true;
      if (buffer.size() >= bodyBufferLimit) co_return false;
    }
    Connection::Read read = connection.readSome(bodyReadChunk);
    if (read == Connection::Read::Closed) co_return false;
    if (read == Connection::Read::Nothing) {
      auto ready = co_await connection.socket.async_wait(tcp::socket::wait_read, useTuple);
      if (std::get<0>(ready)) co_return false;
    }
  }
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

  HeadProgress head;
  parseBufferedHead(work.buffer, parser, head);
  if (head.end == HeadProgress::End::NeedMore) co_await readRestOfHead(connection, parser, head);
  switch (head.end) {
    case HeadProgress::End::Done:
      break;
    case HeadProgress::End::TooLarge:
      co_await answerAndClose(connection, 431, headTooLargeBody);
      co_return false;
    case HeadProgress::End::Malformed:
      co_await answerAndClose(connection, 400, badRequestBody);
      co_return false;
    case HeadProgress::End::VersionNotSupported:
      co_await answerAndClose(connection, 505, versionNotSupportedBody);
      co_return false;
    case HeadProgress::End::NeedMore:
    case HeadProgress::End::Gone:
      co_return false;
  }
  Clock::time_point writeDeadline = deadlineAfter(Clock::now(), connection.server.settings.writeTimeout);
  connection.state = Connection::State::Active;
  if (head.laterMinor != 0) {
    request.protoMinor = head.laterMinor - '0';
    request.proto.back() = head.laterMinor;
  }

  HeadOutcome outcome = acceptHead(connection, parser, request);
  if (!outcome.proceed) {
    co_await answerAndClose(connection, outcome.status, outcome.body);
    co_return false;
  }
  bool expectsContinue = request.protoMinor >= 1 && hasToken(request.header.get("Expect"), "100-continue");
  work.requestBody.begin(connection, parser, expectsContinue);
  request.body = &work.requestBody;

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
  if (!answered.keepAlive || work.requestBody.failed()) {
    error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  if (!work.requestBody.ended()) {
    bool dropped = co_await dropRestOfBody(connection);
    if (!dropped) co_return false;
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
    if (first) {
      connection->readDeadline = deadlineAfter(connection->acceptedAt, settings.readTimeout);
      connection->expireAt(connection->readDeadline);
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
      connection->readDeadline = deadlineAfter(Clock::now(), settings.readTimeout);
      connection->expireAt(connection->readDeadline);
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

// Runs make, which can fail only for want of a descriptor or of memory;
// the error it failed with, or none.
template <typename Make>
error_code resourceError(Make&& make) {
  try {
    std::forward<Make>(make)();
    return {};
  } catch (const boost::system::system_error& failure) {
    return failure.code();
  } catch (const std::bad_alloc&) {
    return error_code(ENOMEM, boost::system::system_category());
  }
}

// Gives an accepted connection to the thread of contexts[index]. Making
// the connection, registering it and its coroutine take memory; without
// it the connection is closed and the error returned.
error_code handOff(ServerState& server, std::size_t index, tcp::socket socket, const tcp::endpoint& remote) {
  return resourceError([&] {
    asio::io_context& target = *server.contexts[index];
    auto connection = std::make_shared<Connection>(server, *server.pools[index], std::move(socket), remote);
    {
      std::lock_guard lock(server.mutex);
      server.connections.emplace(connection.get(), ServerState::Registered{connection, &target});
    }
    asio::co_spawn(target, runConnection(std::move(connection)), asio::detached);
  });
}

asio::awaitable<void> acceptLoop(ServerState& server) {
  auto pause = std::chrono::duration_cast<Clock::duration>(firstAcceptPause);
  asio::steady_timer pauseTimer(server.acceptContext.get_executor());
  tcp::endpoint remote;
  bool serving = false;
  {
    // Set already when startThreads could not make every event loop.
    std::lock_guard lock(server.mutex);
    serving = !server.acceptFailure;
  }
  while (serving) {
    std::size_t index = server.nextContext();
    asio::io_context& target = *server.contexts[index];
    auto accepted = co_await server.acceptor->async_accept(target, remote, useTuple);
    error_code error = std::get<0>(accepted);
    if (!error) {
      // Failing to take on an accepted connection is paced like failing to
      // accept one: both mean resources have run out for now.
      error = handOff(server, index, std::move(std::get<1>(accepted)), remote);
      if (!error) {
        pause = std::chrono::duration_cast<Clock::duration>(firstAcceptPause);
        continue;
      }
    } else if (server.shuttingDown.load() || error == asio::error::operation_aborted) {
      break;
    } else if (!isTemporaryAcceptError(error)) {
      std::lock_guard lock(server.mutex);
      server.acceptFailure = errors::Error("accept tcp " + server.settings.address + ": " + systemText(error));
      break;
    }
    log::process().printf("http: Accept error: accept tcp {}: {}; retrying in {}", server.settings.address,
                          systemText(error), duration::format(pause));
    pauseTimer.expires_after(pause);
    auto waited = co_await pauseTimer.async_wait(useTuple);
    (void)waited;
    pause = std::min<Clock::duration>(pause * 2, longestAcceptPause);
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
  constexpr std::string_view eventLoopFailure = "start event loop: ";
  // An event loop makes its descriptors (epoll, its wake-up eventfd, a
  // timerfd) with the first socket or timer made on it. Left to the first
  // connection, that is the start of an accept, whose failure is thrown out
  // of the accepting thread's event loop and ends the process. Made here for
  // every thread, running out of descriptors fails serving before it starts.
  for (auto& context : contexts) {
    error_code error = resourceError([&] {
      tcp::socket socket(*context);
      asio::steady_timer timer(*context);
    });
    if (error) {
      std::lock_guard lock(mutex);
      acceptFailure = errors::Error(std::string(eventLoopFailure) + systemText(error));
      return;
    }
  }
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
