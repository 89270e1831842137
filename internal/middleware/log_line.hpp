// The request log line: what was asked, by whom, and how it was answered,
// with terminal colours when standard output is a terminal. Built in two
// halves, the request's before the handler runs and the answer's after.
#pragma once

#include <cstddef>
#include <string>

#include "internal/duration/duration.hpp"
#include "internal/httpd/handler.hpp"

namespace vantorel::middleware {

// Whether standard output was a character device (a terminal) when the
// process started; request log lines and failure reports are coloured then.
bool colourMode();

bool isCharacterDevice(int fd);

// "[id] ", the quoted request ("GET http://host/target HTTP/1.1" ), and
// "from address - ", appended to line.
void appendRequestPart(std::string& line, const httpd::Request& request, bool colour);

// The status (000 when none was recorded), " <bytes>B", " in " and the
// elapsed time, appended to line.
void appendAnswerPart(std::string& line, int status, std::size_t bytes, duration::Duration elapsed, bool colour);

}  // namespace vantorel::middleware
