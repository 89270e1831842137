// Reads YAML text into documents on libyaml's event parser, resolving
// anchors and aliases. A syntax error anywhere in a document fails the whole
// document, before anyone looks at its values.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "internal/errors/error.hpp"
#include "internal/yaml/document.hpp"

namespace vantorel::yaml {

class Parser {
 public:
  // Nesting deeper than this is refused rather than walked.
  static constexpr std::size_t maxDepth = 1000;

  // text must outlive the parser. A UTF-8 byte-order mark is skipped; a
  // UTF-16 one (either order) makes the text read as UTF-16. The whole text
  // is checked for its encoding before the first document is read, so that
  // a bad byte fails the first document wherever it stands.
  explicit Parser(std::string_view text);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next document of the stream, or nullptr when the stream holds no
  // more. Error texts read "yaml: line N: problem", or "yaml: problem" for
  // a problem of the encoding, which has no line.
  std::expected<std::unique_ptr<Document>, errors::Error> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The first document of text, or nullptr when it holds none (empty, or only
// blanks and comments). Later documents are not read.
std::expected<std::unique_ptr<Document>, errors::Error> parseFirst(std::string_view text);

}  // namespace vantorel::yaml
