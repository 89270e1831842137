/*
 * Drives the complete root router, with its middleware and an in-memory database, through tables
 * of requests and checks what a recording writer received. One table sends the right key each time
 * to pin down routing, another varies the configured and the sent key to pin down the guard.
 * Between them the health handler is called alone, which separates its own behaviour from what the
 * chain adds.
 */
#include "cmd/server/routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/parsed_request.hpp"
#include "tests/support/recording_writer.hpp"
#include "tests/support/route_case.hpp"

namespace vantorel {
namespace {

using testing::RecordingWriter;
using testing::RouteCase;

constexpr std::string_view notFoundBody = "404 page not found\n";
constexpr std::string_view apiKey = "routes-test-key";

TEST(RoutesTest, RootRouterAnswersTheServiceRoutes) {
  const std::optional<std::string> json = "application/json";
  const std::optional<std::string> text = "text/plain; charset=utf-8";
  // Left empty for the 405 rows, whose content type is not compared.
  const std::optional<std::string> unchecked;
  const std::vector<std::string> get = {"GET"};
  // Paths are matched as sent: "%74" stands for "t", yet "/heal%74h" finds no route, and neither
  // does a doubled or trailing slash. Methods are case-sensitive, so "get" is as unknown as
  // "PROPFIND". An unknown method gets 405 with an empty method list even where there is no route:
  // under the API prefix POST gets 404 but PROPFIND gets 405.
  const RouteCase cases[] = {
      {"GET", "/health", 200, {}, R"({"status":"ok"})", json},
      {"GET", "/health?verbose=1", 200, {}, R"({"status":"ok"})", json},
      {"GET", "http://hub.local/health", 200, {}, R"({"status":"ok"})", json},
      {"HEAD", "/health", 405, get, "", unchecked},
      {"POST", "/health", 405, get, "", unchecked},
      {"OPTIONS", "/health", 405, get, "", unchecked},
      {"DELETE", "/health", 405, get, "", unchecked},
      {"get", "/health", 405, {}, "", unchecked},
      {"PROPFIND", "/health", 405, {}, "", unchecked},
      {"GET", "/health/", 404, {}, notFoundBody, text},
      {"GET", "/Health", 404, {}, notFoundBody, text},
      {"GET", "//health", 404, {}, notFoundBody, text},
      {"GET", "/heal%74h", 404, {}, notFoundBody, text},
      {"GET", "/", 404, {}, notFoundBody, text},
      {"GET", "/api", 404, {}, notFoundBody, text},
      {"GET", "/api/v1x", 404, {}, notFoundBody, text},
      // Under the API prefix, with the key: the API router, which has no
      // routes yet.
      {"GET", "/api/v1", 404, {}, notFoundBody, text},
      {"GET", "/api/v1/", 404, {}, notFoundBody, text},
      {"GET", "/api/v1/a/b", 404, {}, notFoundBody, text},
      {"POST", "/api/v1/x", 404, {}, notFoundBody, text},
      {"GET", "/api/v1/../health", 404, {}, notFoundBody, text},
      {"GET", "/api/v1/a%2Fb", 404, {}, notFoundBody, text},
      {"GET", "/api/v1/health", 404, {}, notFoundBody, text},
      {"PROPFIND", "/api/v1/x", 405, {}, "", unchecked},
  };

  // The routes do not use the storage handle; a database in memory will do.
  auto database = db::Open(":memory:");
  ASSERT_TRUE(database.has_value()) << database.error().text();
  Config config;
  config.APIKey = apiKey;
  // One router serves all the rows, while each row has its own writer, so no recorded answer
  // carries over.
  std::unique_ptr<router::Router> root = rootRouter(config, *database);
  for (const RouteCase& c : cases) {
    RecordingWriter writer;
    // As an outer stage might have left it; the answers must replace it.
    writer.header().set("content-type", "text/html");
    testing::expectRoute(root->handler(), c, writer,
                         [](httpd::Request& request) { request.header.add("X-API-Key", apiKey); });
    // Behind the request log's recorder every status reaches the writer
    // explicitly, also the 200 that a first body write implies.
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    // Comparing the whole list also fails a status that was written twice.
    EXPECT_EQ(writer.writeHeaderCalls(), std::vector<int>{c.status});
  }
}

// The handler itself leaves the status to its first write; the request log's
// recorder is what makes it explicit.
TEST(RoutesTest, HealthLeavesTheStatusToItsFirstWrite) {
  // The handler never reads its request, so the three forms of the target must give the same
  // result.
  for (std::string_view target : {"/health", "/health?verbose=1", "http://hub.local/health"}) {
    SCOPED_TRACE(std::string(target));
    std::optional<httpd::Request> request = testing::requestFor("GET", target);
    ASSERT_TRUE(request.has_value());
    RecordingWriter direct;
    // Called directly, with no router or middleware that could set a status first.
    health(direct, *request);
    EXPECT_TRUE(direct.statusImplied());
    EXPECT_TRUE(direct.writeHeaderCalls().empty());
    EXPECT_EQ(direct.status(), 200);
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
  // A 404 under the prefix means that the key was accepted, since the API router behind the guard
  // has no routes; a refused key gives 401. An empty configured key admits nobody, not even a
  // request that sends an equally empty key. The last three rows send no key and still get no 401,
  // because they are answered before the guard or outside its mount.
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
    // Built anew for each row, because the guard gets its key when the routes are set up; the
    // database can be shared.
    std::unique_ptr<router::Router> root = rootRouter(config, *database);
    std::optional<httpd::Request> request = testing::requestFor(c.method, c.target);
    ASSERT_TRUE(request.has_value());
    // No value means no header at all, which differs from the row that sends an empty one.
    if (c.sent) request->header.add("X-API-Key", *c.sent);
    RecordingWriter writer;
    root->serve(writer, *request);
    writer.finish();
    EXPECT_EQ(writer.status(), c.status);
    // Only the guard's own answer is compared in full here; for the other rows the status is
    // enough to tell who answered.
    if (c.status == 401) {
      EXPECT_EQ(writer.body(), R"({"error":"unauthorized"})");
      EXPECT_EQ(writer.sentValues("Content-Type"), std::vector<std::string>{"application/json"});
    }
  }
}

}  // namespace
}  // namespace vantorel
