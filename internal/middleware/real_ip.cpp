#include "internal/middleware/real_ip.hpp"

#include <cstring>
#include <string>
#include <utility>

#include <arpa/inet.h>

namespace vantorel::middleware {

namespace {

constexpr std::string_view trueClientIpField = "True-Client-IP";
constexpr std::string_view realIpField = "X-Real-IP";
constexpr std::string_view forwardedForField = "X-Forwarded-For";

// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is the longest address
// text; INET6_ADDRSTRLEN counts its terminating NUL.
constexpr std::size_t longestAddressText = INET6_ADDRSTRLEN - 1;

}  // namespace

std::string_view clientAddressCandidate(const httpd::Header& header) {
  if (std::string_view value = header.get(trueClientIpField); !value.empty()) return value;
  if (std::string_view value = header.get(realIpField); !value.empty()) return value;
  std::string_view forwarded = header.get(forwardedForField);
  return forwarded.substr(0, forwarded.find(','));
}

bool isIpAddressText(std::string_view text) {
  // inet_pton reads a C string: a NUL inside the text would end it early and
  // let "1.2.3.4\0junk" pass.
  if (text.empty() || text.size() > longestAddressText || text.find('\0') != std::string_view::npos) return false;
  char terminated[INET6_ADDRSTRLEN];
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  unsigned char address[16];
  // glibc's inet_pton takes only four decimal fields of 0-255 without
  // leading zeros for IPv4, and for IPv6 the standard forms alone: no
  // brackets, zone or port, an IPv4 tail held to the same rules.
  int family = text.find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
  return inet_pton(family, terminated, address) == 1;
}

httpd::Handler realIp(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& response, httpd::Request& request) {
    std::string_view candidate = clientAddressCandidate(request.header);
    if (isIpAddressText(candidate)) request.remoteAddress = std::string(candidate);
    next(response, request);
  };
}

}  // namespace vantorel::middleware
