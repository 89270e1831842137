#include "internal/httpd/target.hpp"

#include <arpa/inet.h>

#include "internal/httpd/characters.hpp"
#include "internal/httpd/header.hpp"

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

bool isHexDigit(char c) { return hexValue(c) >= 0; }

// Letters, digits, "-._~" and "!$&'()*+,;=": a table, since every request's
// host is checked a byte at a time.
constexpr CharacterTable registeredNameCharacters = alphanumericsAnd("-._~!$&'()*+,;=");

bool isRegisteredNameCharacter(char c) { return inTable(registeredNameCharacters, c); }

// Where the registered name at the start of text ends: at the first byte
// that cannot be in one, or at its end; npos when a "%" is not followed by
// two hexadecimal digits. A ":" cannot be in a name, so a port starts there.
std::size_t registeredNameEnd(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isRegisteredNameCharacter(text[i])) continue;
    if (text[i] != '%') return i;
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::string_view::npos;
    i += 2;
  }
  return text.size();
}

bool isDecimal(std::string_view digits) {
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address, or the "v1.x" form kept for
// address kinds to come.
bool isIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (!isHexDigit(c)) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (c != ':' && !isRegisteredNameCharacter(c)) return false;
    }
    return true;
  }
  char text[INET6_ADDRSTRLEN];
  if (inside.size() >= sizeof text) return false;
  inside.copy(text, inside.size());
  text[inside.size()] = '\0';
  in6_addr address{};
  return inet_pton(AF_INET6, text, &address) == 1;
}

}  // namespace

bool isValidHost(std::string_view text) {
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || !isIpLiteral(text.substr(1, close - 1))) return false;
    port = text.substr(close + 1);
  } else {
    // The name and the port's ":" are found in one pass, without a search
    // for the ":" first.
    std::size_t nameEnd = registeredNameEnd(text);
    if (nameEnd == std::string_view::npos) return false;
    port = text.substr(nameEnd);
  }
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return isDecimal(port.substr(1));
}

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
  // Nearly every target is in the origin form, told by its first byte
  // before the absolute form's schemes are looked for.
  if (target.empty() || target[0] != '/') {
    if (!startsWithIgnoringCase(target, "http://") && !startsWithIgnoringCase(target, "https://")) return false;
    std::string_view rest = target.substr(target.find("//") + 2);
    std::size_t pathStart = rest.find_first_of("/?");
    authority = rest.substr(0, pathStart);
    if (authority.empty() || !isValidHost(authority)) return false;
    target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  // copyInto, not assign: target is none of the strings written, so the
  // overlap that assign checks for cannot happen.
  std::size_t question = target.find('?');
  std::string_view raw = target.substr(0, question);
  if (raw.find('%') == std::string_view::npos) {
    copyInto(path, raw);
  } else {
    path.clear();
    if (!appendDecoded(path, raw)) return false;
  }
  copyInto(rawPath, raw);
  if (question != std::string_view::npos) {
    copyInto(query, target.substr(question + 1));
  } else {
    query.clear();
  }
  if (!authority.empty()) copyInto(host, authority);
  return true;
}

std::optional<Target> parseTarget(std::string_view target) {
  Target result;
  if (!parseTarget(target, result.rawPath, result.path, result.query, result.host)) return std::nullopt;
  return result;
}

}  // namespace vantorel::httpd
