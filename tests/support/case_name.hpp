// Names for the cases of a parameterised test, made from their descriptions:
// GoogleTest takes only letters, digits and underscores.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::testing {

// name with every character that is not a letter or a digit made '_'.
std::string caseName(std::string_view name);

}  // namespace vantorel::testing
