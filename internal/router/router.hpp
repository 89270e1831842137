// Routing: routes for one method on an exact path, mounts that hand a
// prefix's requests to another handler with the rest of the path, a
// middleware list composed around it all, and the default answers for
// paths that match nothing and methods a route does not take.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/handler.hpp"

namespace vantorel::router {

// The methods a router knows, compared exactly; others get 405.
inline constexpr std::array<std::string_view, 9> standardMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// The path below a mount's prefix, starting with "/"; a router reached
// through a mount routes on it instead of the request's path.
extern const httpd::ContextKey<const std::string> remainingPathKey;

class Router {
 public:
  // Adds a middleware, the first added outermost. Allowed only before the
  // first route or mount, when the list is composed.
  void use(httpd::Middleware middleware);
  void handle(std::string_view method, std::string_view pattern, httpd::Handler handler);
  // Serves prefix, prefix + "/" and everything below it with handler, for
  // every standard method.
  void mount(std::string_view prefix, httpd::Handler handler);

  void serve(httpd::ResponseWriter& response, httpd::Request& request) const;
  // A handler that serves through this router, which must outlive it.
  httpd::Handler handler() const;

 private:
  struct Route {
    std::string pattern;
    bool mount = false;
    std::array<httpd::Handler, standardMethods.size()> handlers;
  };

  httpd::Handler composed() const;
  void compose();
  void dispatch(httpd::ResponseWriter& response, httpd::Request& request) const;

  std::vector<httpd::Middleware> middlewares_;
  std::vector<Route> routes_;
  httpd::Handler chain_;
};

// The path a request is routed on: as sent when that is not the canonical
// encoding of its decoded form, else decoded; "/" when empty.
std::string routingPath(const httpd::Request& request);

// The default answers.
void notFound(httpd::ResponseWriter& response);
void methodNotAllowed(httpd::ResponseWriter& response, const std::vector<std::string_view>& allowed);

}  // namespace vantorel::router
