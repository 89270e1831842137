#include "internal/httpd/header.hpp"

#include <algorithm>

namespace vantorel::httpd {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Header::get(std::string_view name) const {
  for (const Field& field : fields_) {
    if (equalsIgnoringCase(field.name, name)) return field.value;
  }
  return {};
}

bool Header::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& field) { return equalsIgnoringCase(field.name, name); });
}

void Header::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Header::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return equalsIgnoringCase(field.name, name); });
}

}  // namespace vantorel::httpd
