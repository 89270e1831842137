/*
 * Builds the routing tree: one middleware chain around everything, the health probe directly under
 * it, and the API router behind a key check. A request passes the chain first and then reaches
 * either the probe or the guarded mount.
 */
#include "cmd/server/routes.hpp"

#include "internal/auth/middleware.hpp"
#include "internal/middleware/deadline.hpp"
#include "internal/middleware/real_ip.hpp"
#include "internal/middleware/recoverer.hpp"
#include "internal/middleware/request_id.hpp"
#include "internal/middleware/request_log.hpp"

namespace vantorel {

namespace {

constexpr std::string_view healthBody = R"({"status":"ok"})";

}  // namespace

void health(httpd::ResponseWriter& response, httpd::Request&) {
  response.header().set("Content-Type", "application/json");
  response.write(healthBody);
}

httpd::Handler apiRouter(db::DB&) {
  // The handler shares ownership of the router, so it stays alive as long as any copy of the
  // handler does.
  auto api = std::make_shared<router::Router>();
  return [api](httpd::ResponseWriter& response, httpd::Request& request) { api->serve(response, request); };
}

std::unique_ptr<router::Router> rootRouter(const Config& config, db::DB& database) {
  auto root = std::make_unique<router::Router>();
  // The request middleware chain, outermost first, before the first route.
  root->use(middleware::requestId);
  root->use(middleware::realIp);
  root->use(middleware::requestLog);
  root->use(middleware::recoverer);
  root->use(middleware::deadline(config.WriteTimeout));
  root->handle("GET", healthPath, health);
  // The key check wraps only this mount, so the health probe answers without a key.
  root->mount(apiPrefix, auth::Middleware(config.APIKey)(apiRouter(database)));
  return root;
}

}  // namespace vantorel
