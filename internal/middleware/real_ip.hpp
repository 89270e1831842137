// The real client address stage: behind a proxy the peer is the proxy, so
// the address the proxy reports in a forwarding header replaces it, when
// that header holds a well-formed IP address and nothing else.
#pragma once

#include <string_view>

#include "internal/httpd/handler.hpp"
#include "internal/httpd/header.hpp"

namespace vantorel::middleware {

// The middleware: replaces the request's client address, then hands it on.
httpd::Handler realIp(httpd::Handler next);

// The one candidate: the first of True-Client-IP, X-Real-IP and the part of
// X-Forwarded-For before its first comma that is present and not empty.
std::string_view clientAddressCandidate(const httpd::Header& header);

// Whether text is exactly an IPv4 address in dotted decimal (no leading
// zeros) or an IPv6 address in a standard form, without brackets, zone or
// port.
bool isIpAddressText(std::string_view text);

}  // namespace vantorel::middleware
