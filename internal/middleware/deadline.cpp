#include "internal/middleware/deadline.hpp"

#include <utility>

#include "internal/middleware/serve_then.hpp"

namespace vantorel::middleware {

namespace {

using Clock = httpd::Context::Clock;

constexpr int deadlineStatus = 504;

// Releases the deadline and answers 504 when it, and not a cancellation,
// ended the request. A status recorded before makes the recorder drop it.
void release(httpd::ResponseWriter& response, httpd::Request& request, Clock::time_point outer) {
  bool expired = request.context.done() == httpd::Context::Done::DeadlineExceeded;
  request.context.restoreDeadline(outer);
  if (expired) response.writeHeader(deadlineStatus);
}

}  // namespace

httpd::Middleware deadline(duration::Duration writeTimeout) {
  return [writeTimeout](httpd::Handler next) -> httpd::Handler {
    return [writeTimeout, next = std::move(next)](httpd::ResponseWriter& response, httpd::Request& request) {
      Clock::time_point outer = request.context.deadline();
      request.context.setDeadline(duration::deadlineOrNow(Clock::now(), writeTimeout));
      serveThen(next, response, request, [&] { release(response, request, outer); });
    };
  };
}

}  // namespace vantorel::middleware
