/*
 * Checks routing from end to end: requests built from a method and a target are served into a
 * recording writer, and the status, headers and body are compared. Small handlers put the route or
 * the remaining path they saw into the body, so a wrong match shows in the text. The tables cover
 * exact routes, mounts and nested routers; further tests cover the choice between the sent and the
 * decoded path, and how middlewares are ordered and composed. Misuse of registration ends the
 * process, so those cases are death tests.
 */
#include "internal/router/router.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/parsed_request.hpp"
#include "tests/support/recording_writer.hpp"
#include "tests/support/route_case.hpp"

namespace vantorel::router {
namespace {

using testing::RecordingWriter;
using testing::requestFor;
using testing::RouteCase;

// A handler that names the route that answered: its method and pattern.
httpd::Handler labelled(std::string pattern) {
  // Takes the method from the request rather than from the registration, so the body shows which
  // method arrived along with the pattern that was matched.
  return [pattern](httpd::ResponseWriter& response, httpd::Request& request) {
    response.write(request.method + " " + pattern);
  };
}

// Stands in for a mounted handler and names the remaining path it was given
// in its body. It answers 202 so that its responses cannot pass for anyone
// else's; a second call would show as a second body.
httpd::Handler mounted() {
  return [](httpd::ResponseWriter& response, httpd::Request& request) {
    const std::string* path = request.context.value(remainingPathKey);
    response.writeHeader(202);
    response.write("mounted " + (path != nullptr ? *path : std::string("(no remaining path)")));
  };
}

constexpr std::string_view notFoundBody = "404 page not found\n";

// The service's shape (GET /health and the API mount), plus a few exact
// routes away from both.
class RootShapedRouter : public ::testing::Test {
 protected:
  // The three "/items" methods are registered as PUT, GET, DELETE, which lets the 405 cases tell
  // the table order of Allow from the registration order.
  RootShapedRouter() {
    router.handle("GET", "/health", labelled("/health"));
    router.mount("/api/v1", mounted());
    router.handle("PUT", "/items", labelled("/items"));
    router.handle("GET", "/items", labelled("/items"));
    router.handle("DELETE", "/items", labelled("/items"));
    router.handle("GET", "/a b", labelled("/a b"));
    router.handle("GET", "/dir/", labelled("/dir/"));
  }

  Router router;
};

TEST_F(RootShapedRouter, AnswersEachRequestByMethodAndPath) {
  const std::vector<std::string> items = {"DELETE", "GET", "PUT"};
  // From the third column on stands what must come back: status, Allow values, body. "/heal%74h"
  // escapes a "t" that the canonical form leaves plain, so it is routed as sent and misses
  // "/health"; "/a%20b" is canonical, so it is routed as "/a b". An unknown method gives 405 with
  // no Allow, even on "/nowhere", because the method is looked up before the path.
  const RouteCase cases[] = {
      {"GET", "/health", 200, {}, "GET /health"},
      {"GET", "/health?verbose=1", 200, {}, "GET /health"},
      {"GET", "http://example.com/health", 200, {}, "GET /health"},
      {"HEAD", "/health", 405, {"GET"}, ""},
      {"POST", "/health", 405, {"GET"}, ""},
      {"CONNECT", "/health", 405, {"GET"}, ""},
      {"get", "/health", 405, {}, ""},
      {"Get", "/health", 405, {}, ""},
      {"GET ", "/health", 405, {}, ""},
      {"", "/health", 405, {}, ""},
      {"PROPFIND", "/health", 405, {}, ""},
      {"PROPFIND", "/nowhere", 405, {}, ""},
      {"GET", "/health/", 404, {}, notFoundBody},
      {"GET", "/Health", 404, {}, notFoundBody},
      {"GET", "//health", 404, {}, notFoundBody},
      {"GET", "/./health", 404, {}, notFoundBody},
      {"GET", "/heal%74h", 404, {}, notFoundBody},
      {"GET", "/", 404, {}, notFoundBody},
      {"GET", "/api", 404, {}, notFoundBody},
      {"GET", "/api/v1x", 404, {}, notFoundBody},
      {"GET", "/api/v", 404, {}, notFoundBody},
      {"GET", "/API/v1/x", 404, {}, notFoundBody},
      {"GET", "/api%2Fv1/x", 404, {}, notFoundBody},
      {"GET", "/api/v1%2Fx", 404, {}, notFoundBody},
      {"GET", "/api/v1", 202, {}, "mounted /"},
      {"GET", "/api/v1/", 202, {}, "mounted /"},
      {"GET", "/api/v1?next=/x", 202, {}, "mounted /"},
      {"GET", "/api/v1/a/b", 202, {}, "mounted /a/b"},
      {"GET", "/api/v1/a//b/", 202, {}, "mounted /a//b/"},
      {"GET", "/api/v1//", 202, {}, "mounted //"},
      {"POST", "/api/v1/x", 202, {}, "mounted /x"},
      {"GET", "/api/v1/../health", 202, {}, "mounted /../health"},
      {"GET", "/api/v1/a%2Fb", 202, {}, "mounted /a%2Fb"},
      {"GET", "/api/v1/a%20b", 202, {}, "mounted /a b"},
      {"GET", "/api/v1/%7Eu", 202, {}, "mounted /%7Eu"},
      {"GET", "http://example.com/api/v1/x?y", 202, {}, "mounted /x"},
      {"PROPFIND", "/api/v1/x", 405, {}, ""},
      {"post", "/api/v1/x", 405, {}, ""},
      {"GET", "/items", 200, {}, "GET /items"},
      {"DELETE", "/items", 200, {}, "DELETE /items"},
      {"PATCH", "/items", 405, items, ""},
      {"HEAD", "/items", 405, items, ""},
      {"GET", "/items/", 404, {}, notFoundBody},
      {"GET", "/a%20b", 200, {}, "GET /a b"},
      {"GET", "/a%20B", 404, {}, notFoundBody},
      {"GET", "/dir/", 200, {}, "GET /dir/"},
      {"GET", "/dir", 404, {}, notFoundBody},
      {"GET", "/dir//", 404, {}, notFoundBody},
  };
  httpd::Handler root = router.handler();
  for (const RouteCase& c : cases) {
    RecordingWriter writer;
    testing::expectRoute(root, c, writer);
  }
}

TEST_F(RootShapedRouter, MountServesEveryStandardMethod) {
  // The names are spelled out instead of taken from standardMethods, so a method dropped from that
  // table would fail here.
  for (std::string_view method : {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"}) {
    RecordingWriter writer;
    testing::expectRoute(router.handler(), {method, "/api/v1/m", 202, {}, "mounted /m"}, writer);
  }
}

TEST_F(RootShapedRouter, NotFoundDropsAnEarlierContentLength) {
  // What an outer stage may have put on the response before routing.
  RecordingWriter writer;
  // Set in lower case, while notFound removes "Content-Length": the removal must ignore case. The
  // 42 would not fit the 19-byte body.
  writer.header().set("content-length", "42");
  writer.header().set("Content-Type", "text/html");
  writer.header().set("X-Request-Id", "r1");
  std::optional<httpd::Request> request = requestFor("GET", "/missing");
  ASSERT_TRUE(request.has_value());
  router.serve(writer, *request);

  EXPECT_EQ(writer.status(), 404);
  EXPECT_FALSE(writer.sentHeader().contains("Content-Length"));
  EXPECT_EQ(writer.sentValues("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(writer.sentValues("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(writer.sentValues("X-Request-Id"), std::vector<std::string>{"r1"});
  EXPECT_EQ(writer.body(), "404 page not found\n");
  EXPECT_EQ(writer.body().size(), 19u);
}

TEST(RoutingPathTest, KeepsTheSentPathUnlessItIsTheCanonicalEncoding) {
  struct PathCase {
    std::string_view target;
    // A view with its own length, as one expected path contains a zero byte, at which a C string
    // would end.
    std::string_view path;
  };
  using namespace std::string_view_literals;
  // The left side is sent, the right side is what routing must use; where they are equal despite
  // an escape, the sent form won. "/a%2520" decodes to "/a%20", and encoding that again gives
  // "%25" followed by "20", so the decoded form is used. The query takes no part: "/a%20b?c=%41"
  // gives "/a b" although "%41" is not canonical.
  const PathCase cases[] = {
      {"/health", "/health"},
      {"/heal%74h", "/heal%74h"},        // escapes a letter
      {"/a%20b", "/a b"},
      {"/a%2Fb", "/a%2Fb"},              // a slash is written as is
      {"/a%2fb", "/a%2fb"},
      {"/a%2520", "/a%20"},              // a decoded percent sign
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/caf%c3%a9", "/caf%c3%a9"},      // lower-case hex digits
      {"/a%00b", "/a\0b"sv},
      {"/a%FF", "/a\xFF"},
      {"/%7Eu", "/%7Eu"},                // "~" is written as is
      {"/a!b%20", "/a!b%20"},            // "!" is escaped, so this is not canonical
      {"/A/./b/../c//d/", "/A/./b/../c//d/"},
      {"/a?b=%20&c", "/a"},
      {"/a%20b?c=%41", "/a b"},
      {"http://example.com", "/"},
      {"http://example.com?x=1", "/"},
      {"http://example.com/a%20b", "/a b"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    std::optional<httpd::Request> request = requestFor("GET", c.target);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(routingPath(*request), c.path);
  }
}

// Every byte, escaped and sent as is, next to an escape that alone would be
// canonical: the sent path wins as soon as one byte is not written the
// canonical way.
TEST(RoutingPathTest, CanonicalEncodingOfEveryByte) {
  // The 62 letters and digits and 13 marks, 75 bytes in all, listed apart from the router's own
  // test, so a change to one alone fails here. The other 181 byte values must be escaped.
  constexpr std::string_view writtenAsIs =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~$&+,/:;=@";
  constexpr char hexDigits[] = "0123456789ABCDEF";
  // An int, because an unsigned char would wrap from 255 to 0 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool asIs = writtenAsIs.find(c) != std::string_view::npos;
    const std::string escaped = std::string("%") + hexDigits[byte >> 4] + hexDigits[byte & 0xf];
    const std::string decoded = std::string("/") + c + " ";
    SCOPED_TRACE("byte " + std::to_string(byte));

    const std::string sentEscaped = "/" + escaped + "%20";
    std::optional<httpd::Request> request = requestFor("GET", sentEscaped);
    ASSERT_TRUE(request.has_value());
    // "A" sent as "%41" is not canonical, so "/%41%20" is kept whole; "!" sent as "%21" is, so
    // "/%21%20" becomes "/! ".
    EXPECT_EQ(routingPath(*request), asIs ? sentEscaped : decoded);

    if (c == '?' || c == '%') continue;  // not sendable as is in a path
    const std::string sentAsIs = std::string("/") + c + "%20";
    request = requestFor("GET", sentAsIs);
    ASSERT_TRUE(request.has_value());
    // The mirror image: "/A%20" becomes "/A ", while a plain "!" keeps "/!%20" as sent.
    EXPECT_EQ(routingPath(*request), asIs ? decoded : sentAsIs);
  }
}

// An API router mounted inside a root router, as the service nests them.
TEST(NestedRouterTest, InnerRouterRoutesOnTheRemainingPath) {
  // Declared before outer, which keeps a handler with its address, so inner is destroyed last.
  Router inner;
  inner.handle("GET", "/", labelled("/"));
  inner.handle("GET", "/x", labelled("/x"));
  inner.mount("/deep", mounted());
  Router outer;
  outer.handle("GET", "/health", labelled("/health"));
  outer.mount("/api/v1", inner.handler());

  // Two prefixes come off in turn: for "/api/v1/deep/z%2F1/" the outer mount leaves "/deep/z%2F1/"
  // and the inner one "/z%2F1/". Neither router sees the other's routes, so "/x" and
  // "/api/v1/health" give 404. PROPFIND is turned away by the outer router and does not get as far
  // as the mount.
  const RouteCase cases[] = {
      {"GET", "/api/v1/x", 200, {}, "GET /x"},
      {"GET", "/api/v1/x?y=1", 200, {}, "GET /x"},
      {"GET", "/api/v1", 200, {}, "GET /"},
      {"GET", "/api/v1/", 200, {}, "GET /"},
      {"POST", "/api/v1/x", 405, {"GET"}, ""},
      {"PROPFIND", "/api/v1/x", 405, {}, ""},
      {"GET", "/x", 404, {}, notFoundBody},
      {"GET", "/api/v1/x/", 404, {}, notFoundBody},
      {"GET", "/api/v1//x", 404, {}, notFoundBody},
      {"GET", "/api/v1/health", 404, {}, notFoundBody},
      {"GET", "/api/v1/%78", 404, {}, notFoundBody},
      {"GET", "/api/v1/deep", 202, {}, "mounted /"},
      {"GET", "/api/v1/deep/", 202, {}, "mounted /"},
      {"DELETE", "/api/v1/deep/z%2F1/", 202, {}, "mounted /z%2F1/"},
      {"GET", "/deep/z", 404, {}, notFoundBody},
      {"PROPFIND", "/api/v1/deep/z", 405, {}, ""},
      {"GET", "/health", 200, {}, "GET /health"},
  };
  for (const RouteCase& c : cases) {
    RecordingWriter writer;
    testing::expectRoute(outer.handler(), c, writer);
  }
}

TEST(RouterMountTest, RemainingPathIsDetachedHoweverTheMountedHandlerEnds) {
  std::string seen;
  Router router;
  router.mount("/ok", [&seen](httpd::ResponseWriter& response, httpd::Request& request) {
    const std::string* remaining = request.context.value(remainingPathKey);
    seen = remaining != nullptr ? *remaining : "(no remaining path)";
    response.write("done");
  });
  router.mount("/fail", [&seen](httpd::ResponseWriter&, httpd::Request& request) {
    const std::string* remaining = request.context.value(remainingPathKey);
    seen = remaining != nullptr ? *remaining : "(no remaining path)";
    throw std::runtime_error("handler failed");
  });

  // Without an outer value, and with one left by a mount further out, which
  // this router then routes on.
  for (bool throws : {false, true}) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(std::string(throws ? "throwing" : "returning") + (nested ? ", nested" : ""));
      seen.clear();
      std::optional<httpd::Request> request = requestFor("GET", throws ? "/fail/a" : "/ok/a");
      ASSERT_TRUE(request.has_value());
      // Ends in "b" where the request's path ends in "a", so seen tells which of the two was
      // routed on.
      const std::string outer = throws ? "/fail/b" : "/ok/b";
      // Put in place as a mount further out would do it; the context gets the address, so outer
      // has to live through the serve call.
      if (nested) request->context.setValue(remainingPathKey, &outer);
      RecordingWriter writer;
      if (throws) {
        EXPECT_THROW(router.serve(writer, *request), std::runtime_error);
      } else {
        router.serve(writer, *request);
        EXPECT_EQ(writer.body(), "done");
      }
      EXPECT_EQ(seen, nested ? "/b" : "/a");
      // Pointers are compared, not text: the very value set before must be back, or none where
      // there was none, after a return and after a throw alike.
      EXPECT_EQ(request->context.value(remainingPathKey), nested ? &outer : nullptr);
    }
  }
}

// Wraps each request in "<name> in" / "<name> out" trace lines.
httpd::Middleware tracing(std::vector<std::string>& trace, std::string name) {
  // trace is held by reference and must outlive the handler; name and next are copied. The "out"
  // line is added only when next returns.
  return [&trace, name](httpd::Handler next) -> httpd::Handler {
    return [&trace, name, next](httpd::ResponseWriter& response, httpd::Request& request) {
      trace.push_back(name + " in");
      next(response, request);
      trace.push_back(name + " out");
    };
  };
}

TEST(RouterMiddlewareTest, FirstInstalledIsOutermost) {
  std::vector<std::string> trace;
  Router router;
  router.use(tracing(trace, "first"));
  router.use(tracing(trace, "second"));
  router.handle("GET", "/r", [&trace](httpd::ResponseWriter& response, httpd::Request&) {
    trace.push_back("handler");
    response.write("r");
  });

  std::optional<httpd::Request> request = requestFor("GET", "/r");
  ASSERT_TRUE(request.has_value());
  RecordingWriter writer;
  router.serve(writer, *request);
  EXPECT_EQ(writer.body(), "r");
  EXPECT_EQ(trace, (std::vector<std::string>{"first in", "second in", "handler", "second out", "first out"}));
}

TEST(RouterMiddlewareTest, EveryRequestPassesThroughTheChainComposedOnce) {
  // Counts how often the middleware is asked to wrap a handler, apart from passed, which logs the
  // requests that run through the result.
  int wrapped = 0;
  std::vector<std::string> passed;
  Router router;
  router.use([&wrapped, &passed](httpd::Handler next) -> httpd::Handler {
    ++wrapped;
    return [&passed, next](httpd::ResponseWriter& response, httpd::Request& request) {
      passed.push_back(request.method + " " + request.target);
      // Set before next, since the inner handler sends the head; set afterwards it would be
      // missing from the sent values.
      response.header().set("X-Seen", "1");
      next(response, request);
    };
  });
  router.handle("GET", "/health", labelled("/health"));
  router.handle("POST", "/health", labelled("/health"));
  router.mount("/api/v1", mounted());
  // Added after the chain was composed at the first handle. The chain ends in dispatch, which
  // reads routes_ at each request, so the route is found without composing again.
  router.handle("GET", "/later", labelled("/later"));

  struct Sent {
    std::string_view method;
    std::string_view target;
    int status;
  };
  const Sent requests[] = {
      {"GET", "/health", 200},   {"GET", "/nowhere", 404},  {"PUT", "/health", 405},
      {"PROPFIND", "/x", 405},   {"GET", "/api/v1/x", 202}, {"GET", "/later", 200},
  };
  for (const Sent& sent : requests) {
    std::string line = std::string(sent.method) + " " + std::string(sent.target);
    SCOPED_TRACE(line);
    passed.clear();
    std::optional<httpd::Request> request = requestFor(sent.method, sent.target);
    ASSERT_TRUE(request.has_value());
    RecordingWriter writer;
    router.serve(writer, *request);
    EXPECT_EQ(writer.status(), sent.status);
    EXPECT_EQ(passed, std::vector<std::string>{line});
    EXPECT_EQ(writer.sentValues("X-Seen"), std::vector<std::string>{"1"}) << "middleware ran after the head";
  }
  // Four registrations and six requests, one wrapping: compose does nothing once chain_ is set.
  EXPECT_EQ(wrapped, 1);
}

// Without a handle or mount call chain_ stays empty, and serve composes a chain for the one
// request. The lone middleware must still run around both the 404 and the 405.
TEST(RouterMiddlewareTest, RequestsPassThroughEvenWithoutRoutes) {
  std::vector<std::string> trace;
  Router router;
  router.use(tracing(trace, "only"));

  struct Sent {
    std::string_view method;
    int status;
  };
  for (const Sent sent : {Sent{"GET", 404}, Sent{"PROPFIND", 405}}) {
    SCOPED_TRACE(std::string(sent.method));
    trace.clear();
    std::optional<httpd::Request> request = requestFor(sent.method, "/x");
    ASSERT_TRUE(request.has_value());
    RecordingWriter writer;
    router.serve(writer, *request);
    EXPECT_EQ(writer.status(), sent.status);
    EXPECT_EQ(trace, (std::vector<std::string>{"only in", "only out"}));
  }
}

// Misuse ends the process at start-up with one process log line.
TEST(RouterDeathTest, MisuseIsFatal) {
  // The time stamp is matched by its shape, digits with slashes and colons, because its value
  // changes from run to run.
  const std::string logLine = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} router: ";
  // Static, so the lambdas below can use it without a capture; with one they would not convert to
  // the function pointer in Misuse.
  static const httpd::Handler noop = [](httpd::ResponseWriter&, httpd::Request&) {};
  static const httpd::Middleware identity = [](httpd::Handler next) { return next; };
  struct Misuse {
    const char* name;
    void (*run)();
    std::string message;  // on stderr after the log line's time stamp
  };
  const Misuse cases[] = {
      {"use after a route",
       [] {
         Router router;
         router.handle("GET", "/a", noop);
         router.use(identity);
       },
       logLine + ".*middleware"},
      {"use after a mount",
       [] {
         Router router;
         router.mount("/a", noop);
         router.use(identity);
       },
       logLine + ".*middleware"},
      {"route pattern without a leading slash",
       [] {
         Router router;
         router.handle("GET", "health", noop);
       },
       logLine + ".*'health'"},
      {"empty route pattern",
       [] {
         Router router;
         router.handle("GET", "", noop);
       },
       logLine + ".*''"},
      {"mount prefix without a leading slash",
       [] {
         Router router;
         router.mount("api/v1", noop);
       },
       logLine + ".*'api/v1'"},
      {"mounting an empty handler",
       [] {
         Router router;
         // An empty handler tests false, which mount rejects at registration instead of failing on
         // the first request.
         router.mount("/api/v1", httpd::Handler{});
       },
       logLine + ".*/api/v1"},
      {"mounting twice at one prefix",
       [] {
         Router router;
         router.mount("/api/v1", noop);
         router.mount("/api/v1", noop);
       },
       logLine + ".*/api/v1"},
  };
  for (const Misuse& misuse : cases) {
    SCOPED_TRACE(misuse.name);
    // The statement runs in a child process, so the exit ends only the child and the loop goes on.
    // The child must exit with code 1, and the pattern is searched for in its stderr.
    EXPECT_EXIT(misuse.run(), ::testing::ExitedWithCode(1), misuse.message);
  }
}

}  // namespace
}  // namespace vantorel::router
