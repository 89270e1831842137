// The request identifier stage: every request carries an identifier, the
// client's own "X-Request-Id" when it sent one, else this process's prefix
// and a counter, so that log lines of one request can be told apart.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/httpd/handler.hpp"

namespace vantorel::middleware {

inline constexpr std::string_view requestIdField = "X-Request-Id";

extern const httpd::ContextKey<const std::string> requestIdKey;

// The middleware: attaches the identifier, then hands the request on.
httpd::Handler requestId(httpd::Handler next);

// The identifier attached to request; empty when it has none.
std::string_view requestIdOf(const httpd::Request& request);

// "host/random": the host name and ten random Base64 characters, drawn once
// when the process starts.
const std::string& requestIdPrefix();

// The pieces requestIdPrefix() is made of, apart so that their rules can be
// checked: the host name ("localhost" when it cannot be had), and the prefix
// from a host name and a source of 12 random bytes.
std::string hostNameOrLoopback();
using RandomDraw = std::function<std::array<std::uint8_t, 12>()>;
std::string makeRequestIdPrefix(std::string_view hostName, const RandomDraw& draw);

// prefix, "-" and number with at least six digits.
std::string generatedRequestId(std::string_view prefix, std::uint64_t number);
// The same, appended to id.
void appendGeneratedRequestId(std::string& id, std::string_view prefix, std::uint64_t number);

}  // namespace vantorel::middleware
