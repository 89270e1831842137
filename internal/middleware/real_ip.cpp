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

namespace {

// Points first at field's value when field is the first one named name.
void keepFirst(const httpd::Header::Field& field, std::string_view name, const std::string*& first) {
  if (first == nullptr && field.name.size() == name.size() && httpd::equalsIgnoringCase(field.name, name)) {
    first = &field.value;
  }
}

}  // namespace

std::string_view clientAddressCandidate(const httpd::Header& header) {
  // The first value of each of the three names, found in one walk over the
  // fields rather than three: most requests carry none of them, and each
  // lookup would walk every field.
  const std::string* trueClientIp = nullptr;
  const std::string* realIp = nullptr;
  const std::string* forwardedFor = nullptr;
  for (const httpd::Header::Field& field : header.fields()) {
    keepFirst(field, trueClientIpField, trueClientIp);
    keepFirst(field, realIpField, realIp);
    keepFirst(field, forwardedForField, forwardedFor);
  }
  if (trueClientIp != nullptr && !trueClientIp->empty()) return *trueClientIp;
  if (realIp != nullptr && !realIp->empty()) return *realIp;
  if (forwardedFor == nullptr) return {};
  std::string_view forwarded = *forwardedFor;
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
    if (isIpAddressText(candidate)) request.remoteAddress.assign(candidate);
    next(response, request);
  };
}

}  // namespace vantorel::middleware
