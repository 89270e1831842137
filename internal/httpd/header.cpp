#include "internal/httpd/header.hpp"

#include <algorithm>

#include "internal/httpd/characters.hpp"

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

// The characters of a field name (a token): a table, since every field a
// response sends is checked a byte at a time.
constexpr CharacterTable tokenCharacters = alphanumericsAnd("!#$%&'*+-.^_`|~");

bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!inTable(tokenCharacters, c)) return false;
  }
  return true;
}

// Whether value holds a CR or a LF; hardly any value does, and searching
// for them takes fewer instructions than a byte-by-byte loop.
bool hasLineBreak(std::string_view value) {
  return std::memchr(value.data(), '\n', value.size()) != nullptr ||
         std::memchr(value.data(), '\r', value.size()) != nullptr;
}

void check(Header::Field& field) {
  field.tokenName = isToken(field.name);
  field.lineBreak = hasLineBreak(field.value);
}

}  // namespace

bool Header::contains(std::string_view name) const {
  std::span<const Field> in = fields();
  return std::any_of(in.begin(), in.end(), [&](const Field& field) { return sameName(field.name, name); });
}

void Header::replace(std::string_view name, std::string_view value) {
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
    Field& field = fields_.emplace_back(std::string(name), std::string(value));
    if (checksFields_) check(field);
    ++count_;
    return;
  }
  // A field not in use, so neither name nor value can be a view of it. It
  // keeps what it held, and its checks of that, where name or value is
  // the same: on a kept-alive connection the same fields come back request
  // after request, and comparing costs about as much as copying but saves
  // the checks, which cost more than either.
  Field& field = fields_[count_];
  if (field.name != name) {
    copyInto(field.name, name);
    if (checksFields_) field.tokenName = isToken(field.name);
  }
  if (field.value != value) {
    copyInto(field.value, value);
    if (checksFields_) field.lineBreak = hasLineBreak(field.value);
  }
  ++count_;
}

void Header::checkAllFields() {
  // Every field, those not in use too: a field reused keeps its checks.
  for (Field& field : fields_) check(field);
  checksFields_ = true;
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
