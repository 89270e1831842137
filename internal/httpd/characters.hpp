// Byte tables for the syntax that requests and responses are checked
// against a byte at a time: a look-up each, built when compiling.
#pragma once

#include <array>
#include <string_view>

namespace vantorel::httpd {

using CharacterTable = std::array<bool, 256>;

// The ASCII letters and digits, and each byte of extra.
constexpr CharacterTable alphanumericsAnd(std::string_view extra) {
  CharacterTable table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr bool inTable(const CharacterTable& table, char c) { return table[static_cast<unsigned char>(c)]; }

}  // namespace vantorel::httpd
