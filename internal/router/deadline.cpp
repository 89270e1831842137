/*
 * Puts a time limit on a request while the inner stages run, and answers 504 when it has run out.
 * The handler saves the deadline in force, sets its own and calls next. Whether next returns or
 * throws, release then puts the saved deadline back.
 */
#include "internal/router/deadline.hpp"

#include <chrono>
#include <utility>

namespace vantorel::router {

namespace {

using Clock = httpd::Context::Clock;

constexpr int deadlineStatus = 504;

// Releases the deadline and answers 504 when it, and not a cancellation,
// ended the request. A status recorded before makes the recorder drop it.
void release(httpd::ResponseWriter& response, httpd::Request& request, Clock::time_point outer) {
  // Read while this stage's deadline is still set, since the next line replaces it.
  bool expired = request.context.done() == httpd::Context::Done::DeadlineExceeded;
  request.context.restoreDeadline(outer);
  if (expired) response.writeHeader(deadlineStatus);
}

}  // namespace

Clock::time_point deadlineAfter(Clock::time_point now, duration::Duration timeout) {
  if (timeout <= duration::Duration::zero()) return now;
  auto step = std::chrono::duration_cast<Clock::duration>(timeout);
  // Compared before adding, because now + step could overflow; a timeout that reaches the clock's
  // end gives its last time point.
  if (step >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + step;
}

httpd::Middleware deadline(duration::Duration writeTimeout) {
  return [writeTimeout](httpd::Handler next) -> httpd::Handler {
    return [writeTimeout, next = std::move(next)](httpd::ResponseWriter& response, httpd::Request& request) {
      Clock::time_point outer = request.context.deadline();
      request.context.setDeadline(deadlineAfter(Clock::now(), writeTimeout));
      try {
        next(response, request);
      } catch (...) {
        release(response, request, outer);
        throw;
      }
      release(response, request, outer);
    };
  };
}

}  // namespace vantorel::router
