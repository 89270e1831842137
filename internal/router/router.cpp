/*
 * Picks the handler for a request from its method and path. Registration fills routes_, and the
 * first route or mount wraps dispatch in the installed middlewares, so use must come before handle
 * and mount. Serving runs that chain, whose innermost step looks up the method, then an exact
 * route, then a mount. A mount leaves the path below its prefix in the request's context, where a
 * nested router's dispatch finds it and routes on it instead of the request's own path.
 */
#include "internal/router/router.hpp"

#include <algorithm>

#include "internal/log/log.hpp"

namespace vantorel::router {

const httpd::ContextKey<const std::string> remainingPathKey{"remaining path"};

namespace {

constexpr std::string_view notFoundBody = "404 page not found\n";

constexpr std::size_t getIndex = 2;
static_assert(standardMethods[getIndex] == "GET");

// The result also indexes Route::handlers. The compare is exact, so "get" gives nullopt, which
// becomes 405 when serving and is fatal when registering.
std::optional<std::size_t> methodIndex(std::string_view method) {
  // Nearly every request is a GET: a compare with a literal is inlined,
  // where the loop's compares each call memcmp.
  if (method == "GET") return getIndex;
  for (std::size_t i = 0; i < standardMethods.size(); ++i) {
    if (standardMethods[i] == method) return i;
  }
  return std::nullopt;
}

// The bytes that the canonical form leaves unescaped. "/" is among them and "!" is not, so "%2F"
// and a plain "!" both make a path non-canonical.
bool keptAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether encoded is exactly how decoded is written with percent-escapes.
bool isCanonicalEncoding(std::string_view decoded, std::string_view encoded) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t at = 0;
  for (char c : decoded) {
    auto byte = static_cast<unsigned char>(c);
    if (keptAsIs(byte)) {
      if (at >= encoded.size() || encoded[at] != c) return false;
      ++at;
    } else {
      // The length test comes first, so the digits are not read past the end. A space, 0x20, must
      // stand as "%20"; for byte 0xC3 only "%C3" passes, not "%c3".
      if (at + 3 > encoded.size() || encoded[at] != '%' || encoded[at + 1] != hex[byte >> 4] ||
          encoded[at + 2] != hex[byte & 0xf]) {
        return false;
      }
      at += 3;
    }
  }
  return at == encoded.size();
}

// The slash test keeps a prefix to whole segments: "/api/v1/x" is under "/api/v1", "/api/v1x" is
// not.
bool underMount(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

// The path routingPath gives, as a view of the request's own strings: the
// router routes on it without a copy.
std::string_view pathToRoute(const httpd::Request& request) {
  // A path sent without escapes is its own decoding: then both forms are
  // one, and its encoding need not be walked byte by byte.
  bool decoded = request.path == request.rawPath || isCanonicalEncoding(request.path, request.rawPath);
  const std::string& path = decoded ? request.path : request.rawPath;
  return path.empty() ? std::string_view("/") : std::string_view(path);
}

}  // namespace

std::string routingPath(const httpd::Request& request) { return std::string(pathToRoute(request)); }

void notFound(httpd::ResponseWriter& response) {
  httpd::Header& header = response.header();
  // A length set by an outer stage would describe another body.
  header.remove("Content-Length");
  header.set("Content-Type", "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  response.writeHeader(404);
  response.write(notFoundBody);
}

void methodNotAllowed(httpd::ResponseWriter& response, const std::vector<std::string_view>& allowed) {
  for (std::string_view method : allowed) response.header().add("Allow", method);
  response.writeHeader(405);
}

void Router::use(httpd::Middleware middleware) {
  if (chain_) log::process().fatal("router: all middlewares must be installed before the first route or mount");
  middlewares_.push_back(std::move(middleware));
}

httpd::Handler Router::composed() const {
  // Holds this router's address, and chain_ keeps the result, so the router must stay where it is
  // once composed.
  httpd::Handler chain = [this](httpd::ResponseWriter& response, httpd::Request& request) {
    dispatch(response, request);
  };
  // Wrapped from the last to the first: with two installed, the second wraps dispatch and the
  // first wraps that, so the first runs first.
  for (auto middleware = middlewares_.rbegin(); middleware != middlewares_.rend(); ++middleware) {
    chain = (*middleware)(std::move(chain));
  }
  return chain;
}

void Router::compose() {
  if (!chain_) chain_ = composed();
}

void Router::handle(std::string_view method, std::string_view pattern, httpd::Handler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    log::process().fatalf("router: routing pattern must begin with '/' in '{}'", pattern);
  }
  std::optional<std::size_t> index = methodIndex(method);
  if (!index) log::process().fatalf("router: method '{}' is not supported", method);
  if (!handler) log::process().fatalf("router: missing handler for {} {}", method, pattern);
  compose();
  // One Route gathers the handlers of a pattern, one slot per method; registering the same pair
  // again replaces the handler.
  auto route = std::find_if(routes_.begin(), routes_.end(),
                            [&](const Route& r) { return !r.mount && r.pattern == pattern; });
  if (route == routes_.end()) route = routes_.insert(routes_.end(), Route{std::string(pattern), false, {}});
  route->handlers[*index] = std::move(handler);
}

void Router::mount(std::string_view prefix, httpd::Handler handler) {
  if (prefix.empty() || prefix[0] != '/') {
    log::process().fatalf("router: routing pattern must begin with '/' in '{}'", prefix);
  }
  if (!handler) log::process().fatalf("router: missing handler to mount at '{}'", prefix);
  // "/api/v1/" and "/api/v1" become one mount, which the duplicate test below relies on; "/" alone
  // is kept.
  std::string trimmed(prefix);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  bool taken = std::any_of(routes_.begin(), routes_.end(),
                           [&](const Route& r) { return r.mount && r.pattern == trimmed; });
  if (taken) log::process().fatalf("router: attempting to mount a handler on an existing path, '{}'", prefix);
  compose();

  Route route{trimmed, true, {}};
  httpd::Handler mounted = [prefixLength = trimmed.size(), inner = std::move(handler)](
                               httpd::ResponseWriter& response, httpd::Request& request) {
    const std::string* outer = request.context.value(remainingPathKey);
    // The remaining path is kept in the request's context as a string of
    // its own: the one copy of the path, trimmed in place.
    std::string remaining = outer != nullptr ? *outer : routingPath(request);
    // With "/api/v1", length 7: "/api/v1" and "/api/v1/" have at most 8 characters and give "/",
    // while "/api/v1/a" loses its first 7 and gives "/a".
    if (remaining.size() <= prefixLength + 1) {
      remaining.assign(1, '/');
    } else {
      remaining.erase(0, prefixLength);
    }
    // The context holds a pointer to the local string, so remaining is declared first and outlives
    // attached.
    httpd::ScopedValue attached(request.context, remainingPathKey, &remaining);
    inner(response, request);
  };
  route.handlers.fill(mounted);
  routes_.push_back(std::move(route));
}

void Router::serve(httpd::ResponseWriter& response, httpd::Request& request) const {
  if (chain_) {
    chain_(response, request);
    return;
  }
  // Without a route or mount nothing is composed yet; the middlewares still
  // see every request.
  composed()(response, request);
}

httpd::Handler Router::handler() const {
  return [this](httpd::ResponseWriter& response, httpd::Request& request) { serve(response, request); };
}

void Router::dispatch(httpd::ResponseWriter& response, httpd::Request& request) const {
  // Tested before the path: an unknown method gets 405 without Allow even where no route matches.
  std::optional<std::size_t> index = methodIndex(request.method);
  if (!index) {
    methodNotAllowed(response, {});
    return;
  }
  const std::string* remaining = request.context.value(remainingPathKey);
  std::string_view path = remaining != nullptr ? std::string_view(*remaining) : pathToRoute(request);

  const Route* match = nullptr;
  // Exact routes go first, whatever the order of registration. Once one matches, a method it lacks
  // gives 405 and does not fall through to a mount over the same path.
  for (const Route& route : routes_) {
    if (!route.mount && route.pattern == path) {
      match = &route;
      break;
    }
  }
  if (match == nullptr) {
    // The mount registered first wins: with "/a" before "/a/b", "/a/b/c" goes to "/a".
    for (const Route& route : routes_) {
      if (route.mount && underMount(path, route.pattern)) {
        match = &route;
        break;
      }
    }
  }
  if (match == nullptr) {
    notFound(response);
    return;
  }
  if (const httpd::Handler& handler = match->handlers[*index]) {
    handler(response, request);
    return;
  }
  std::vector<std::string_view> allowed;
  for (std::size_t i = 0; i < standardMethods.size(); ++i) {
    if (match->handlers[i]) allowed.push_back(standardMethods[i]);
  }
  methodNotAllowed(response, allowed);
}

}  // namespace vantorel::router
