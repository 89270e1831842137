#include "internal/auth/middleware.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace vantorel::auth {

namespace {

constexpr std::string_view refusalBody = R"({"error":"unauthorized"})";
constexpr int refusalStatus = 401;

// The field value as HTTP defines it: without the blanks and tabs around it.
std::string_view fieldValue(std::string_view raw) {
  std::size_t first = raw.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  std::size_t last = raw.find_last_not_of(" \t");
  return raw.substr(first, last - first + 1);
}

void refuse(httpd::ResponseWriter& response) {
  response.header().set("Content-Type", "application/json");
  response.writeHeader(refusalStatus);
  response.write(refusalBody);
}

}  // namespace

bool equalInConstantTime(std::string_view a, std::string_view b) {
  // A differing length is folded into the result rather than answered
  // early, and every byte position up to the longer length is visited, so
  // the time tells an attacker nothing about where the first difference is.
  std::size_t difference = a.size() ^ b.size();
  std::size_t length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    auto left = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    auto right = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    difference |= static_cast<std::size_t>(left ^ right);
    // Keeps the optimiser from turning the loop into an early exit.
    asm volatile("" : "+r"(difference));
  }
  return difference == 0;
}

httpd::Middleware Middleware(std::string apiKey) {
  auto key = std::make_shared<const std::string>(std::move(apiKey));
  return [key](httpd::Handler next) -> httpd::Handler {
    return [key, next = std::move(next)](httpd::ResponseWriter& response, httpd::Request& request) {
      std::string_view presented = fieldValue(request.header.get(apiKeyField));
      if (key->empty() || presented.empty() || !equalInConstantTime(presented, *key)) {
        refuse(response);
        return;
      }
      next(response, request);
    };
  };
}

}  // namespace vantorel::auth
