// Regular expressions that the lines of the hub's logs are matched against:
// the date and time that start each line, and text to be taken literally.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::testing {

// "YYYY/MM/DD HH:MM:SS " at the start of every log line.
constexpr std::string_view logStampPattern = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// text with every character that a regular expression gives a meaning
// escaped, so that it matches only itself.
std::string regexEscaped(const std::string& text);

// One process log line: the stamp, then a message that matches
// messagePattern (which may span lines), then the line feed.
std::string logLinePattern(const std::string& messagePattern);

// One process log line whose message is exactly message.
std::string literalLogLinePattern(const std::string& message);

}  // namespace vantorel::testing
