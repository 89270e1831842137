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

namespace {

// Appends the decoded text; false when a "%" is not followed by two
// hexadecimal digits.
bool appendDecoded(std::string& decoded, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  if (!appendDecoded(decoded, text)) return std::nullopt;
  return decoded;
}

bool parseTarget(std::string_view target, std::string& rawPath, std::string& path, std::string& query,
                 std::string& host) {
  std::string_view authority;
  if (startsWithIgnoringCase(target, "http://") || startsWithIgnoringCase(target, "https://")) {
    std::string_view rest = target.substr(target.find("//") + 2);
    std::size_t pathStart = rest.find_first_of("/?");
    authority = rest.substr(0, pathStart);
    if (authority.empty()) return false;
    target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  } else if (target.empty() || target[0] != '/') {
    return false;
  }
  std::size_t question = target.find('?');
  std::string_view raw = target.substr(0, question);
  path.clear();
  if (raw.find('%') == std::string_view::npos) {
    path.assign(raw);
  } else if (!appendDecoded(path, raw)) {
    return false;
  }
  rawPath.assign(raw);
  if (question != std::string_view::npos) {
    query.assign(target.substr(question + 1));
  } else {
    query.clear();
  }
  if (!authority.empty()) host.assign(authority);
  return true;
}

std::optional<Target> parseTarget(std::string_view target) {
  Target result;
  if (!parseTarget(target, result.rawPath, result.path, result.query, result.host)) return std::nullopt;
  return result;
}

}  // namespace vantorel::httpd
