#include "internal/httpd/header.hpp"

#include <algorithm>

namespace vantorel::httpd {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace {

// Names of other lengths are told apart without a call: most fields are
// not the one looked for.
bool sameName(std::string_view a, std::string_view b) { return a.size() == b.size() && equalsIgnoringCase(a, b); }

}  // namespace

bool Header::contains(std::string_view name) const {
  std::span<const Field> in = fields();
  return std::any_of(in.begin(), in.end(), [&](const Field& field) { return sameName(field.name, name); });
}

void Header::set(std::string_view name, std::string_view value) {
  // The new field is written before the old ones are moved away: name and
  // value may be views of one of them.
  std::size_t added = count_;
  add(name, value);
  const std::string& setName = fields_[added].name;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < added; ++i) {
    if (sameName(fields_[i].name, setName)) continue;
    if (i != kept) std::swap(fields_[i], fields_[kept]);
    ++kept;
  }
  if (kept != added) std::swap(fields_[added], fields_[kept]);
  count_ = kept + 1;
}

void Header::add(std::string_view name, std::string_view value) {
  if (count_ == fields_.size()) {
    fields_.push_back({std::string(name), std::string(value)});
  } else {
    // A field not in use, so neither name nor value can be a view of it.
    copyInto(fields_[count_].name, name);
    copyInto(fields_[count_].value, value);
  }
  ++count_;
}

void Header::remove(std::string_view name) {
  // Removed fields move behind the ones in use, keeping their storage.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (sameName(fields_[i].name, name)) continue;
    if (i != kept) std::swap(fields_[i], fields_[kept]);
    ++kept;
  }
  count_ = kept;
}

}  // namespace vantorel::httpd
