/*
 * Shrinks a view past each line feed until it is empty, so "a\n\nb\n" gives "a", "" and "b".
 */
#include "tests/support/split_lines.hpp"

namespace vantorel::testing {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace vantorel::testing
