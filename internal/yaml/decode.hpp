// The typed decoder: puts the values of a YAML document's mappings into
// records of text, duration and integer fields, collecting one message per
// mismatched value or duplicate key, in document order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/duration/duration.hpp"
#include "internal/errors/error.hpp"
#include "internal/yaml/document.hpp"

namespace vantorel::yaml {

struct Record;

// Where the value of a key goes.
using Target = std::variant<std::string*, duration::Duration*, std::int64_t*, const Record*>;

struct Field {
  std::string_view key;  // compared exactly, letter case included
  Target target;
};

// A mapping decoded key by key; keys that name no field are skipped unread.
struct Record {
  std::string_view typeName;  // ends mismatch messages: "... into Config"
  std::vector<Field> fields;
};

// Type names that end mismatch messages for the three kinds of field.
inline constexpr std::string_view textTypeName = "string";
inline constexpr std::string_view integerTypeName = "int";
inline constexpr std::string_view durationTypeName = "Duration";

// Decodes the first document of text onto root. A text without a document
// (or with a null one) leaves every field as it was. Errors read "yaml: ..."
// and, for mismatches and duplicate keys, "yaml: unmarshal errors:" followed
// by one line per problem.
std::expected<void, errors::Error> decode(std::string_view text, const Record& root);

}  // namespace vantorel::yaml
