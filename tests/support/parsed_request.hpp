// Requests for tests that call handlers directly, without a connection,
// built the way the server builds them.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "internal/httpd/handler.hpp"
#include "internal/httpd/target.hpp"

namespace vantorel::testing {

// A request as the server hands it to the root handler: method as sent and
// the target taken apart by the server's own parser; nullopt when that parser
// rejects the target.
inline std::optional<httpd::Request> requestFor(std::string_view method, std::string_view target) {
  std::optional<httpd::Target> parsed = httpd::parseTarget(target);
  if (!parsed) return std::nullopt;
  httpd::Request request;
  request.method = method;
  request.target = target;
  request.rawPath = std::move(parsed->rawPath);
  request.path = std::move(parsed->path);
  request.query = std::move(parsed->query);
  request.host = std::move(parsed->host);
  request.proto = "HTTP/1.1";
  return request;
}

}  // namespace vantorel::testing
