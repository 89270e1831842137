// Taking a request target apart: its path as sent and decoded, and its
// query. Percent-escapes must be well formed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::httpd {

struct Target {
  std::string rawPath;  // as sent
  std::string path;     // percent-decoded
  std::string query;    // after the first "?", as sent
  std::string host;     // the authority of an absolute target; empty otherwise
};

// Origin form ("/a/b?q") and absolute form ("http://host/a?q"); nullopt for
// anything else, for an absolute target whose host is not valid, or for a
// path with a malformed percent-escape.
std::optional<Target> parseTarget(std::string_view target);

// The same into strings that already exist, which keep their storage: false
// where the other form gives nullopt. host is replaced only by the authority
// of an absolute target. target must not be a view of any of the strings.
bool parseTarget(std::string_view target, std::string& rawPath, std::string& path, std::string& query,
                 std::string& host);

// Whether text can name a host in a Host field or an absolute target: a
// registered name (letters, digits, "-._~", "!$&'()*+,;=" and
// percent-escapes; an IPv4 address is one too) or a bracketed IPv6
// literal, then optionally ":" and the port's digits. Blanks, quotes,
// slashes and user information ("user@host") have no place in it. Empty is
// valid: a client whose target names no host sends an empty Host.
bool isValidHost(std::string_view text);

// nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace vantorel::httpd
