#include "internal/middleware/request_log.hpp"

#include <utility>

#include <unistd.h>

#include "internal/log/log.hpp"
#include "internal/middleware/log_line.hpp"
#include "internal/middleware/serve_then.hpp"
#include "internal/middleware/thread_string.hpp"

namespace vantorel::middleware {

const httpd::ContextKey<LogEntry> logEntryKey{"log entry"};

namespace {

// A server thread may hold the lines of a turn of its event loop and write
// them together at the turn's end.
log::Logger requestLogger(STDOUT_FILENO, log::Holding::allowed);

void writeLine(LogEntry& entry) {
  appendAnswerPart(entry.line, entry.recorder->status(), entry.recorder->bytes(),
                   std::chrono::steady_clock::now() - entry.start, colourMode());
  requestLogger.print(entry.line);
}

}  // namespace

httpd::Handler requestLog(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& response, httpd::Request& request) {
    thread_local ThreadString threadLine;
    StringLoan loan(threadLine);
    ResponseRecorder recorder(response);
    LogEntry entry{loan.text(), &recorder, {}};
    entry.line.clear();
    appendRequestPart(entry.line, request, colourMode());
    entry.start = std::chrono::steady_clock::now();

    httpd::ScopedValue attached(request.context, logEntryKey, &entry);
    serveThen(next, recorder, request, [&] { writeLine(entry); });
  };
}

}  // namespace vantorel::middleware
