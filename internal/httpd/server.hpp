// The HTTP/1.1 server: one listener on all local addresses, one coroutine
// per connection on a pool of threads, time-outs, keep-alive, its own
// answers to requests that never reach the handler, and graceful shutdown.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "internal/duration/duration.hpp"
#include "internal/errors/error.hpp"
#include "internal/httpd/handler.hpp"

namespace vantorel::httpd {

class Server;

// TCP keep-alive probes of every accepted connection: the first after idle
// without traffic, then one every interval; after count unanswered ones the
// peer counts as gone and its connection is closed. Whole seconds.
struct KeepAliveProbes {
  duration::Duration idle = std::chrono::seconds(15);
  duration::Duration interval = std::chrono::seconds(15);
  int count = 4;
};

struct Settings {
  // ":" and a port number or service name: TCP on every local address.
  std::string address;
  Handler handler;
  // Each of these is unlimited when zero or negative; an idle time-out of
  // exactly zero falls back to the read time-out.
  duration::Duration readTimeout{};
  duration::Duration writeTimeout{};
  duration::Duration idleTimeout{};
  // Threads serving connections; 0 means one per CPU the process may run
  // on, and never fewer than two.
  unsigned threads = 0;
  // What the read buffers of unfinished request heads may hold in all; a
  // head that would take more is answered 431 and its connection closed.
  std::size_t headMemoryLimit = 32 * 1024 * 1024;
  // A peer that vanished without a word is let go within about
  // idle + count * interval, whatever the time-outs.
  KeepAliveProbes keepAliveProbes{};
  // Work that the handlers of a turn of a worker's event loop leave for its
  // end (awaitTurnEnd()), done there before the answers that waited for
  // it, and at once wherever an answer or a close cannot wait: the request
  // log writes the lines of a turn together.
  std::function<void()> turnEnd{};
  // Run once, on the thread that serves, as soon as the listener is bound
  // and the worker threads run: from then on connections are answered.
  std::function<void(Server&)> onListening{};
};

// On a handler's thread: asks for the end of this turn of the worker's
// event loop to run the turn-end work (Settings::turnEnd), which is then
// the caller's to finish. False, asking nothing, where waiting does not
// pay and nothing is waiting yet: outside a worker, or on one that serves
// a single connection. The caller then does its work at once.
bool awaitTurnEnd();

// The request line and header fields may take this many bytes in all.
inline constexpr std::size_t headLimit = 1048576 + 4096;
// What a handler leaves of a request body is read and dropped after the
// response up to this many bytes, so that the connection can carry the next
// request; a longer rest closes the connection after the response.
inline constexpr std::size_t unreadBodyLimit = 256 * 1024;

struct ServerState;

class Server {
 public:
  explicit Server(Settings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener and accepts connections until shutdown() closes it,
  // then returns success at once (connections may still be finishing). An
  // error means the port could not be bound or accepting failed for good.
  // Returns success at once when shutdown() came first.
  std::expected<void, errors::Error> listenAndServe();

  // Stops accepting, closes idle connections, waits for the others to
  // finish their responses, and closes each as it becomes idle. Gives up at
  // limit; true when every connection was closed before it.
  bool shutdown(std::chrono::steady_clock::time_point limit);

  // The port the listener is bound to, once it is; 0 before.
  unsigned short port() const;

  // Posts a no-op to the event loop of every worker thread and waits for
  // all of them to run it: false when one has not by deadline (its thread
  // is held, by a handler that never returns, say) or serving has not
  // started. Safe from any thread while the server exists.
  bool workersAnswer(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::unique_ptr<ServerState> state_;
};

}  // namespace vantorel::httpd
