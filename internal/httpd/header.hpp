// Header fields in the order they were written, looked up without regard to
// the letter case of their names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::httpd {

bool equalsIgnoringCase(std::string_view a, std::string_view b);

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value for name, or "" when there is none.
  std::string_view get(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace vantorel::httpd
