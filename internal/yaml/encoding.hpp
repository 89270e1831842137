// The encoding check of YAML text, over the whole text before it is parsed:
// libyaml's reader checks only as far as it has read, so a bad byte in a
// later document would fail a load or not depending on how far away it is.
#pragma once

#include <optional>
#include <string_view>

namespace vantorel::yaml {

// The first encoding problem of text, in the words of libyaml's reader
// ("invalid leading UTF-8 octet", "control characters are not allowed"),
// or nullopt. The text is UTF-8, or UTF-16 in the byte order of a leading
// byte-order mark; every character must be one that YAML allows. Text that
// starts like UTF-16 without the mark is told so.
std::optional<std::string_view> encodingProblem(std::string_view text);

}  // namespace vantorel::yaml
