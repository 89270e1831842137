#include "cmd/server/routes.hpp"

namespace vantorel {

namespace {

constexpr std::string_view healthBody = R"({"status":"ok"})";

}  // namespace

void health(httpd::ResponseWriter& response, httpd::Request&) {
  response.header().set("Content-Type", "application/json");
  response.write(healthBody);
}

httpd::Handler apiRouter() {
  auto api = std::make_shared<router::Router>();
  return [api](httpd::ResponseWriter& response, httpd::Request& request) { api->serve(response, request); };
}

std::unique_ptr<router::Router> rootRouter(const Config&) {
  auto root = std::make_unique<router::Router>();
  root->handle("GET", healthPath, health);
  root->mount(apiPrefix, apiRouter());
  return root;
}

}  // namespace vantorel
