#include "cmd/server/routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/router/recording_writer.hpp"

namespace vantorel {
namespace {

using router::RecordingWriter;

constexpr std::string_view notFoundBody = "404 page not found\n";

struct Case {
  std::string_view method;
  std::string_view target;
  int status;
  std::vector<std::string> allow;         // the Allow fields, in order
  std::string_view body;
  std::optional<std::string> contentType;  // nullopt: left unchecked
  bool impliedStatus;                      // the status came with the first write
};

TEST(RoutesTest, RootRouterAnswersTheServiceRoutes) {
  const std::optional<std::string> json = "application/json";
  const std::optional<std::string> text = "text/plain; charset=utf-8";
  const std::optional<std::string> unchecked;
  const std::vector<std::string> get = {"GET"};
  const Case cases[] = {
      {"GET", "/health", 200, {}, R"({"status":"ok"})", json, true},
      {"GET", "/health?verbose=1", 200, {}, R"({"status":"ok"})", json, true},
      {"GET", "http://hub.local/health", 200, {}, R"({"status":"ok"})", json, true},
      {"HEAD", "/health", 405, get, "", unchecked, false},
      {"POST", "/health", 405, get, "", unchecked, false},
      {"OPTIONS", "/health", 405, get, "", unchecked, false},
      {"DELETE", "/health", 405, get, "", unchecked, false},
      {"get", "/health", 405, {}, "", unchecked, false},
      {"PROPFIND", "/health", 405, {}, "", unchecked, false},
      {"GET", "/health/", 404, {}, notFoundBody, text, false},
      {"GET", "/Health", 404, {}, notFoundBody, text, false},
      {"GET", "//health", 404, {}, notFoundBody, text, false},
      {"GET", "/heal%74h", 404, {}, notFoundBody, text, false},
      {"GET", "/", 404, {}, notFoundBody, text, false},
      {"GET", "/api", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1x", 404, {}, notFoundBody, text, false},
      // Under the API prefix: the API router, which has no routes yet.
      {"GET", "/api/v1", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/a/b", 404, {}, notFoundBody, text, false},
      {"POST", "/api/v1/x", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/../health", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/a%2Fb", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/health", 404, {}, notFoundBody, text, false},
      {"PROPFIND", "/api/v1/x", 405, {}, "", unchecked, false},
  };

  std::unique_ptr<router::Router> root = rootRouter(Config{});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    std::optional<httpd::Request> request = router::requestFor(c.method, c.target);
    ASSERT_TRUE(request.has_value());
    RecordingWriter writer;
    // As an outer stage might have left it; the answers must replace it.
    writer.header().set("content-type", "text/html");
    root->serve(writer, *request);
    writer.finish();

    EXPECT_EQ(writer.status(), c.status);
    EXPECT_EQ(writer.sentValues("Allow"), c.allow);
    EXPECT_EQ(writer.body(), c.body);
    if (c.contentType) {
      EXPECT_EQ(writer.sentValues("Content-Type"), std::vector<std::string>{*c.contentType});
    }
    EXPECT_EQ(writer.statusImplied(), c.impliedStatus);
    if (c.impliedStatus) {
      EXPECT_TRUE(writer.writeHeaderCalls().empty());
    }
  }
}

}  // namespace
}  // namespace vantorel
