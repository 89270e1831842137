#include "internal/middleware/request_log.hpp"

#include <utility>

#include <unistd.h>

#include "internal/log/log.hpp"
#include "internal/middleware/log_line.hpp"
#include "internal/middleware/serve_then.hpp"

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
    // The line's storage: the thread's own string, which keeps it, is lent
    // to the request it serves. A request served inside another finds it
    // lent and allocates its own. (Lent, not moved out and back: 14
    // instructions less.)
    thread_local std::string threadLine;
    thread_local bool threadLineLent = false;
    std::string own;
    bool lends = !threadLineLent;
    threadLineLent = true;
    ResponseRecorder recorder(response);
    LogEntry entry{lends ? threadLine : own, &recorder, {}};
    entry.line.clear();
    appendRequestPart(entry.line, request, colourMode());
    entry.start = std::chrono::steady_clock::now();

    httpd::ScopedValue attached(request.context, logEntryKey, &entry);
    serveThen(next, recorder, request, [&] {
      // Freed first: writing the line serves no other request, and a
      // failure to write it leaves the string free for the next.
      if (lends) threadLineLent = false;
      writeLine(entry);
    });
  };
}

}  // namespace vantorel::middleware
