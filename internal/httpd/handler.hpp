// What a request handler sees: the request with its context, and the
// response writer. Handlers run synchronously on the connection's thread,
// so they must not hold it for long.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/errors/error.hpp"
#include "internal/httpd/header.hpp"

namespace vantorel::httpd {

// A key for a value that a stage attaches to a request; each key object
// names one slot, compared by address.
template <typename T>
struct ContextKey {
  std::string_view name;
};

// The per-request context: attached values, a deadline and cancellation.
// Values are borrowed, not owned: a stage attaches an object that outlives
// the inner handlers it calls, since those run inside it.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Done { No, DeadlineExceeded, Cancelled };

  template <typename T>
  T* value(const ContextKey<T>& key) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (slots_[i].key == &key) return static_cast<T*>(const_cast<void*>(slots_[i].value));
    }
    return nullptr;
  }

  // Attaches value under key, replacing an earlier one; nullptr detaches.
  template <typename T>
  void setValue(const ContextKey<T>& key, T* value) {
    slot(&key) = value;
  }

  Clock::time_point deadline() const { return deadline_; }
  // Only ever moves the deadline earlier, as a child deadline does.
  void setDeadline(Clock::time_point deadline) { deadline_ = std::min(deadline_, deadline); }
  void restoreDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Why the request should stop, if it should: cancelled (the client went
  // away or the server is closing the connection) or past its deadline.
  Done done() const;
  // The flag that cancels this request; it belongs to the connection, which
  // outlives the request.
  void setCancellation(const std::atomic<bool>* flag) { cancelled_ = flag; }

  // As new, for the next request: no values, no deadline, no cancellation.
  // The slots beyond the count are not looked at, so they are not cleared.
  void clear() {
    count_ = 0;
    deadline_ = Clock::time_point::max();
    cancelled_ = nullptr;
  }

 private:
  template <typename T>
  friend class ScopedValue;

  struct Slot {
    const void* key;
    const void* value;
  };
  // The value held under key, in a slot added empty when key has none. A
  // slot stays where it is for the context's life, so that a guard finds it
  // once and puts the earlier value back without a second search.
  const void*& slot(const void* key);

  static constexpr std::size_t capacity = 8;
  std::array<Slot, capacity> slots_{};
  std::size_t count_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  const std::atomic<bool>* cancelled_ = nullptr;
};

// Attaches value under key for the guard's life, then puts back what was
// attached before, however the scope ends: a stage's value lives in the
// stage's frame and must not stay attached once the frame is gone.
template <typename T>
class ScopedValue {
 public:
  ScopedValue(Context& context, const ContextKey<T>& key, std::type_identity_t<T>* value)
      : slot_(context.slot(&key)), outer_(slot_) {
    slot_ = value;
  }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;
  ~ScopedValue() { slot_ = outer_; }

 private:
  const void*& slot_;
  const void* outer_;
};

// A request's body, read from the connection only when its handler asks
// for it. What a handler leaves unread the server reads and drops after the
// response, up to a bound, or it closes the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to into.size() bytes of the body into into and returns how
  // many: 0 once the body has ended (or into is empty). Waits for the
  // client, holding the thread, until the request's read deadline. The
  // first read of a request that expects "100 Continue" sends it. An error
  // when the body's framing is bad, the client has gone or the deadline
  // has passed; the connection then closes after the response.
  virtual std::expected<std::size_t, errors::Error> read(std::span<char> into) = 0;
};

struct Request {
  std::string method;      // as sent, letter case included
  std::string target;      // the request target exactly as sent
  std::string path;        // the target's path, percent-decoded
  std::string rawPath;     // the target's path as sent
  std::string query;       // after "?", as sent
  std::string proto;       // "HTTP/1.1"
  int protoMajor = 1;
  int protoMinor = 1;
  std::string host;        // the Host header, or the authority of an absolute target
  Header header;
  std::string remoteAddress;  // "a.b.c.d:port" or "[v6]:port"
  // The body's reader; nullptr for a request without one (made by hand),
  // whose body is empty.
  BodyReader* body = nullptr;
  Context context;

  // See BodyReader::read.
  std::expected<std::size_t, errors::Error> readBody(std::span<char> into) {
    if (body == nullptr) return 0;
    return body->read(into);
  }
  // The whole body, or an error when it is longer than limit bytes (then
  // what was read is lost and the rest is left to the server).
  std::expected<std::string, errors::Error> readWholeBody(std::size_t limit);

  // Empties the request for the next one on its connection; its strings
  // and fields keep their storage.
  void reset();
};

// A connection handed over to a handler, which owns it from then on.
struct TakenConnection {
  int fd = -1;
  std::string buffered;  // bytes already read from the client but not used
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response's header fields; changes after the head is sent are ignored.
  virtual Header& header() = 0;
  // Sends the status: 1xx (but 101) as an informational response, any
  // other once; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes, sending status 200 first if none was; returns how
  // many bytes it took (0 when the status allows no body).
  virtual std::size_t write(std::string_view bytes) = 0;
  // Sends the head and what is buffered now; the rest of the body follows
  // in chunks.
  virtual void flush() = 0;
  // Hands the connection to the caller; nullopt once the head is sent.
  virtual std::optional<TakenConnection> takeOver() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Thrown by a handler to abandon its response: the server closes the
// connection at once, sending nothing more and logging nothing.
struct AbortResponse {};

}  // namespace vantorel::httpd
