// Header fields in the order they were written, looked up without regard to
// the letter case of their names.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::httpd {

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Replaces to's text with text, in to's storage when it is large enough.
// Cheaper than std::string::assign, which also handles text that overlaps
// to: text must not.
inline void copyInto(std::string& to, std::string_view text) {
  to.resize_and_overwrite(text.size(), [text](char* data, std::size_t) {
    // An empty view may have no data at all, which memcpy must not see.
    if (!text.empty()) std::memcpy(data, text.data(), text.size());
    return text.size();
  });
}

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
    // Known only in a header that checks its fields (checkFieldsToSend):
    // whether name is a token, which a field must have to be sent, and
    // whether value holds a CR or a LF, which are sent as blanks.
    bool tokenName = false;
    bool lineBreak = false;
  };

  // The first value for name, or "" when there is none. Inline: a request
  // looks up half a dozen names among its few fields, most of them told
  // apart by their length alone, and the call cost as much as the search.
  std::string_view get(std::string_view name) const {
    for (const Field& field : fields()) {
      if (field.name.size() == name.size() && equalsIgnoringCase(field.name, name)) return field.value;
    }
    return {};
  }
  bool contains(std::string_view name) const;
  // Replaces every field of that name with one, after the others. Inline:
  // most handlers set their fields in a header still empty, with nothing
  // to look for or to remove, and a call would save registers for a search
  // that does not happen.
  void set(std::string_view name, std::string_view value) {
    if (count_ == 0) {
      add(name, value);
    } else {
      replace(name, value);
    }
  }
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Has every field checked as it is added, from now on, and the fields
  // there now at once: a response's head is then written without looking
  // at each byte of each field again. Fields read from a request are not
  // checked, as they are never sent.
  void checkFieldsToSend() {
    if (!checksFields_) checkAllFields();
  }
  // Keeps the fields' storage for the next request on this connection's
  // thread, so that a reused header allocates nothing for short fields.
  void clear() { count_ = 0; }

  std::span<const Field> fields() const { return {fields_.data(), count_}; }
  bool empty() const { return count_ == 0; }

 private:
  // set in a header with fields.
  void replace(std::string_view name, std::string_view value);
  void checkAllFields();

  // Only the first count_ fields are in use; the rest keep their storage,
  // and while checksFields_ holds, every one's checks are those of what it
  // holds.
  std::vector<Field> fields_;
  std::size_t count_ = 0;
  bool checksFields_ = false;
};

}  // namespace vantorel::httpd
