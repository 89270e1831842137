// The request log stage: one line on standard output per request, written
// when the request has been answered (or has failed on its way out), with
// the status and byte count that the response recorder saw.
#pragma once

#include <chrono>
#include <string>

#include "internal/httpd/handler.hpp"
#include "internal/middleware/response_recorder.hpp"

namespace vantorel::middleware {

// A request's log entry, attached to it while the inner stages run.
struct LogEntry {
  std::string& line;  // the request's half of the line, at first
  ResponseRecorder* recorder = nullptr;
  std::chrono::steady_clock::time_point start;
};

extern const httpd::ContextKey<LogEntry> logEntryKey;

// The middleware: starts the entry, hands on a recorder in place of the
// response writer, and writes the line on the way out, or leaves it for the
// end of the server's turn, which writes the turn's lines together.
httpd::Handler requestLog(httpd::Handler next);

// The server's turn-end work (httpd::Settings::turnEnd): writes the lines
// this thread left for it.
void writeTurnLines();

}  // namespace vantorel::middleware
