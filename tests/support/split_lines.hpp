// Text cut into its lines, for tests that read what a process wrote line by
// line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::testing {

// The pieces of text between line feeds, without them; a last piece with no
// line feed after it counts when it holds anything.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace vantorel::testing
