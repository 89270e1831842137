// The tables of routing cases: one request to a router and the answer it
// must get, checked the same way for the router's own tests and for the
// service's routes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/handler.hpp"
#include "tests/support/recording_writer.hpp"

namespace vantorel::testing {

struct RouteCase {
  std::string_view method;
  std::string_view target;
  int status;
  std::vector<std::string> allow;  // the Allow fields, one method each, in the order sent
  std::string_view body;
  // nullopt: left unchecked (a 404's fields are checked whatever this says)
  std::optional<std::string> contentType = std::nullopt;
};

// Serves the case's request through root, as the server hands it over and
// after prepare has added to it, into writer, and completes the response as
// the server would. Checks the status, the Allow fields, the body, the
// Content-Type the case names, a 404's plain-text fields, and that no
// remaining path is left on the request.
void expectRoute(const httpd::Handler& root, const RouteCase& c, RecordingWriter& writer,
                 const std::function<void(httpd::Request&)>& prepare = nullptr);

}  // namespace vantorel::testing
