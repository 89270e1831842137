// The failure recovery stage: a failure that escapes a handler becomes a
// failure report on standard error and status 500, instead of a connection
// the server drops; the server's own abort failure passes untouched.
#pragma once

#include <exception>
#include <string>

#include "internal/httpd/handler.hpp"

namespace vantorel::middleware {

// The middleware: hands the request on and recovers from what escapes.
httpd::Handler recoverer(httpd::Handler next);

// The failure's text: what() of a std::exception, the text of a thrown
// string, else the name of the thrown type.
std::string failureText(const std::exception_ptr& thrown);

}  // namespace vantorel::middleware
