/*
 * Maps a description to a name byte by byte, so "a-b c" becomes "a_b_c".
 */
#include "tests/support/case_name.hpp"

#include <cctype>

namespace vantorel::testing {

std::string caseName(std::string_view name) {
  std::string id;
  for (char ch : name) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return id;
}

}  // namespace vantorel::testing
