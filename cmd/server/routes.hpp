// The service's routes: the health probe and the API prefix, under the
// request middleware chain.
#pragma once

#include <memory>

#include "cmd/server/config.hpp"
#include "internal/db/db.hpp"
#include "internal/httpd/handler.hpp"
#include "internal/router/router.hpp"

namespace vantorel {

inline constexpr std::string_view healthPath = "/health";
inline constexpr std::string_view apiPrefix = "/api/v1";

// The health probe: the process answers; nothing else is consulted.
void health(httpd::ResponseWriter& response, httpd::Request& request);

// The router for everything under the API prefix; it has no routes yet and
// does not use the storage handle.
httpd::Handler apiRouter(db::DB& database);

// The root router with every route of the service.
std::unique_ptr<router::Router> rootRouter(const Config& config, db::DB& database);

}  // namespace vantorel
