/*
 * Builds patterns by concatenation, so a message is literal only once regexEscaped has put a
 * backslash before each special character: "a.b" becomes "a\.b".
 */
#include "tests/support/log_line_pattern.hpp"

#include <regex>

namespace vantorel::testing {

std::string regexEscaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string logLinePattern(const std::string& messagePattern) {
  return std::string(logStampPattern) + messagePattern + "\n";
}

std::string literalLogLinePattern(const std::string& message) { return logLinePattern(regexEscaped(message)); }

}  // namespace vantorel::testing
