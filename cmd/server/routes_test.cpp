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
constexpr std::string_view apiKey = "routes-test-key";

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
      // Under the API prefix, with the key: the API router, which has no
      // routes yet.
      {"GET", "/api/v1", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/a/b", 404, {}, notFoundBody, text, false},
      {"POST", "/api/v1/x", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/../health", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/a%2Fb", 404, {}, notFoundBody, text, false},
      {"GET", "/api/v1/health", 404, {}, notFoundBody, text, false},
      {"PROPFIND", "/api/v1/x", 405, {}, "", unchecked, false},
  };

  // The routes do not use the storage handle; a database in memory will do.
  auto database = db::Open(":memory:");
  ASSERT_TRUE(database.has_value()) << database.error().text();
  Config config;
  config.APIKey = apiKey;
  std::unique_ptr<router::Router> root = rootRouter(config, *database);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    std::optional<httpd::Request> request = router::requestFor(c.method, c.target);
    ASSERT_TRUE(request.has_value());
    request->header.add("X-API-Key", apiKey);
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
    // Behind the request log's recorder every status reaches the writer
    // explicitly, also the 200 that a first body write implies.
    EXPECT_EQ(writer.writeHeaderCalls(), std::vector<int>{c.status});
    if (c.impliedStatus) {
      // The handler itself leaves the status to its first write.
      RecordingWriter direct;
      health(direct, *request);
      EXPECT_TRUE(direct.statusImplied());
      EXPECT_TRUE(direct.writeHeaderCalls().empty());
    }
  }
}

TEST(RoutesTest, TheApiPrefixWantsTheConfiguredKey) {
  struct KeyCase {
    std::string_view configured;
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> sent;  // X-API-Key; nullopt: none
    int status;
  };
  const KeyCase cases[] = {
      {apiKey, "GET", "/api/v1/x", std::nullopt, 401},
      {apiKey, "GET", "/api/v1", "wrong", 401},
      {apiKey, "POST", "/api/v1/", apiKey, 404},
      {"", "GET", "/api/v1/x", "", 401},
      {"", "GET", "/api/v1/x", "anything", 401},
      // The guard sees only what reaches the API mount.
      {apiKey, "PROPFIND", "/api/v1/x", std::nullopt, 405},
      {apiKey, "GET", "/api/v1x", std::nullopt, 404},
      {"", "GET", "/health", std::nullopt, 200},
  };
  auto database = db::Open(":memory:");
  ASSERT_TRUE(database.has_value()) << database.error().text();
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + " key " + std::string(c.sent.value_or("(none)")));
    Config config;
    config.APIKey = c.configured;
    std::unique_ptr<router::Router> root = rootRouter(config, *database);
    std::optional<httpd::Request> request = router::requestFor(c.method, c.target);
    ASSERT_TRUE(request.has_value());
    if (c.sent) request->header.add("X-API-Key", *c.sent);
    RecordingWriter writer;
    root->serve(writer, *request);
    writer.finish();
    EXPECT_EQ(writer.status(), c.status);
    if (c.status == 401) {
      EXPECT_EQ(writer.body(), R"({"error":"unauthorized"})");
      EXPECT_EQ(writer.sentValues("Content-Type"), std::vector<std::string>{"application/json"});
    }
  }
}

}  // namespace
}  // namespace vantorel
