#include "internal/httpd/target.hpp"

namespace vantorel::httpd {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return decoded;
}

std::optional<Target> parseTarget(std::string_view target) {
  Target result;
  if (startsWithIgnoringCase(target, "http://") || startsWithIgnoringCase(target, "https://")) {
    std::string_view rest = target.substr(target.find("//") + 2);
    std::size_t pathStart = rest.find_first_of("/?");
    result.host = rest.substr(0, pathStart);
    if (result.host.empty()) return std::nullopt;
    target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  } else if (target.empty() || target[0] != '/') {
    return std::nullopt;
  }
  std::size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  if (question != std::string_view::npos) result.query = target.substr(question + 1);
  std::optional<std::string> path = percentDecode(rawPath);
  if (!path) return std::nullopt;
  result.rawPath = rawPath;
  result.path = std::move(*path);
  return result;
}

}  // namespace vantorel::httpd
