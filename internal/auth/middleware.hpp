// The API key guard: admits a request under the API prefix only when a key
// is configured and the request's "X-API-Key" field carries exactly that key;
// every other request gets the JSON refusal with status 401.
#pragma once

#include <string>
#include <string_view>

#include "internal/httpd/handler.hpp"

namespace vantorel::auth {

inline constexpr std::string_view apiKeyField = "X-API-Key";

// The middleware that wraps a handler in the guard for apiKey. An empty key
// admits nobody.
httpd::Middleware Middleware(std::string apiKey);

// Whether a and b hold the same bytes, taking the same time whatever their
// contents: the time depends only on the longer length.
bool equalInConstantTime(std::string_view a, std::string_view b);

}  // namespace vantorel::auth
