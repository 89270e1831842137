/*
 * Turns a table row into a request, runs the root handler on it and compares what the writer
 * recorded. The caller supplies the writer and can inspect it further afterwards; it should be
 * fresh, since the first head sent is the one kept.
 */
#include "tests/support/route_case.hpp"

#include <gtest/gtest.h>

#include "internal/router/router.hpp"
#include "tests/support/parsed_request.hpp"

namespace vantorel::testing {

void expectRoute(const httpd::Handler& root, const RouteCase& c, RecordingWriter& writer,
                 const std::function<void(httpd::Request&)>& prepare) {
  SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
  std::optional<httpd::Request> request = requestFor(c.method, c.target);
  // A failed assertion leaves only this function; the calling test carries on with its next case.
  ASSERT_TRUE(request.has_value()) << "the server would not take this target";
  if (prepare) prepare(*request);
  root(writer, *request);
  // Must come before the checks: a handler that wrote nothing has status 0 until this makes it
  // 200.
  writer.finish();

  EXPECT_EQ(writer.status(), c.status);
  EXPECT_EQ(writer.sentValues("Allow"), c.allow);
  EXPECT_EQ(writer.body(), c.body);
  if (c.contentType) {
    EXPECT_EQ(writer.sentValues("Content-Type"), std::vector<std::string>{*c.contentType});
  }
  if (c.status == 404) {
    EXPECT_EQ(writer.sentValues("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
    EXPECT_EQ(writer.sentValues("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  }
  EXPECT_EQ(request->context.value(router::remainingPathKey), nullptr) << "remaining path left attached";
}

}  // namespace vantorel::testing
