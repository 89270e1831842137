#include "internal/errors/error.hpp"

#include <cctype>
#include <cstring>

namespace vantorel::errors {

std::string systemErrorText(int errnum) {
  char buffer[256];
  // GNU strerror_r: may return a static string instead of filling buffer.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view operation, std::string_view path, int errnum) {
  std::string text;
  text.append(operation).append(" ").append(path).append(": ").append(systemErrorText(errnum));
  return Error(std::move(text));
}

}  // namespace vantorel::errors
