#include "internal/middleware/request_log.hpp"

#include <utility>

#include "internal/httpd/server.hpp"
#include "internal/log/log.hpp"
#include "internal/middleware/log_line.hpp"
#include "internal/middleware/serve_then.hpp"
#include "internal/middleware/thread_string.hpp"

namespace vantorel::middleware {

const httpd::ContextKey<LogEntry> logEntryKey{"log entry"};

namespace {

// Reached without the guard of a function's static on every line.
log::Logger& requestLogger = log::requests();

// The lines of this thread's requests that wait for the end of the
// server's turn.
thread_local log::LineBatch turnLines(requestLogger);

// A fatal line comes after the lines of the requests answered before it.
const bool turnLinesBeforeFatal = (log::runBeforeFatal(writeTurnLines), true);

void writeLine(LogEntry& entry) {
  appendAnswerPart(entry.line, entry.recorder->status(), entry.recorder->bytes(),
                   std::chrono::steady_clock::now() - entry.start, colourMode());
  // Lines already waiting keep their place before this one.
  if (!turnLines.empty() || httpd::awaitTurnEnd()) {
    turnLines.add(entry.line);
  } else {
    requestLogger.print(entry.line);
  }
}

}  // namespace

void writeTurnLines() { turnLines.write(); }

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
