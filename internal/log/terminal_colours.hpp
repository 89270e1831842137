// The terminal colour codes of the request log line and the failure report,
// written only when standard output is a terminal.
#pragma once

#include <string_view>

namespace vantorel::log::ansi {

inline constexpr std::string_view reset = "\033[0m";
inline constexpr std::string_view red = "\033[31m";
inline constexpr std::string_view green = "\033[32m";
inline constexpr std::string_view yellow = "\033[33m";
inline constexpr std::string_view cyan = "\033[36m";
inline constexpr std::string_view brightRed = "\033[31;1m";
inline constexpr std::string_view brightGreen = "\033[32;1m";
inline constexpr std::string_view brightYellow = "\033[33;1m";
inline constexpr std::string_view brightBlue = "\033[34;1m";
inline constexpr std::string_view brightMagenta = "\033[35;1m";
inline constexpr std::string_view brightCyan = "\033[36;1m";
inline constexpr std::string_view brightWhite = "\033[37;1m";

}  // namespace vantorel::log::ansi
