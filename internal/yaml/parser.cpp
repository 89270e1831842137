/*
 * Turns libyaml's event stream into one Document per call of next. The first call checks the
 * encoding of the whole input; after that, events are read until a document ends, the stream ends
 * or an error occurs. Each node is linked to the innermost open collection, and aliases are
 * resolved against the anchors seen so far in the same document. The libyaml parser keeps its
 * position between calls, while the anchors and the stack of open collections start afresh with
 * each one.
 */
#include "internal/yaml/parser.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include <yaml.h>

#include "internal/yaml/encoding.hpp"

namespace vantorel::yaml {

namespace {

constexpr std::string_view unknownProblem = "unknown problem parsing YAML content";

// The result views the event's own memory, so it must be copied before the event is released. A
// missing tag or anchor is a null pointer and becomes an empty view.
std::string_view text(const yaml_char_t* bytes) {
  return bytes == nullptr ? std::string_view{} : reinterpret_cast<const char*>(bytes);
}

Style scalarStyle(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
    default: return Style::Plain;
  }
}

// Releases an event however the loop below leaves.
struct Event {
  yaml_event_t event{};
  // Set once yaml_parser_parse has succeeded, so that a failed call leaves nothing to release.
  bool filled = false;
  ~Event() { if (filled) yaml_event_delete(&event); }
};

}  // namespace

// Lives on the heap at a fixed address, which libyaml needs: for string input the parser structure
// stores a pointer to itself. Once ended is set, by the end of the stream or by an error, next
// returns nullptr without calling libyaml again.
struct Parser::State {
  yaml_parser_t parser{};
  std::string_view input;
  bool started = false;
  bool ended = false;

  // The collections being read, innermost last, with their children so far.
  struct Open {
    Node* node;
    std::vector<const Node*> children;
  };

  errors::Error syntaxError() const {
    std::string message = "yaml: ";
    // Scanner and parser errors set problem_mark; for other errors it says nothing about the
    // place, so no line is given. Marks count from 0, hence the + 1.
    bool knowsLine = parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR;
    if (knowsLine) message += "line " + std::to_string(parser.problem_mark.line + 1) + ": ";
    message += parser.problem != nullptr ? std::string_view(parser.problem) : unknownProblem;
    return errors::Error(std::move(message));
  }

  std::expected<std::unique_ptr<Document>, errors::Error> next() {
    if (ended) return nullptr;
    if (!started) {
      // Set before the check, so the whole input is scanned once and not again for later
      // documents.
      started = true;
      if (auto problem = encodingProblem(input)) {
        ended = true;
        return std::unexpected(errors::Error("yaml: " + std::string(*problem)));
      }
    }
    auto document = std::make_unique<Document>();
    // Anchors are scoped to their document; a later definition of a name
    // replaces the earlier one for the aliases that follow it.
    std::unordered_map<std::string_view, const Node*> anchors;
    std::vector<Open> open;

    for (;;) {
      Event current;
      if (!yaml_parser_parse(&parser, &current.event)) {
        ended = true;
        return std::unexpected(syntaxError());
      }
      current.filled = true;
      const yaml_event_t& event = current.event;

      Node* node = nullptr;
      switch (event.type) {
        case YAML_STREAM_START_EVENT:
          continue;
        case YAML_STREAM_END_EVENT:
          ended = true;
          // Drops the empty document made above; the caller sees success with a null pointer, not
          // an error.
          return nullptr;
        case YAML_DOCUMENT_START_EVENT:
          continue;
        case YAML_DOCUMENT_END_EVENT:
          return document;
        case YAML_ALIAS_EVENT: {
          std::string_view name = text(event.data.alias.anchor);
          auto found = anchors.find(name);
          if (found == anchors.end()) {
            ended = true;
            return std::unexpected(
                errors::Error("yaml: unknown anchor '" + std::string(name) + "' referenced"));
          }
          node = document->newNode();
          // An alias node keeps the anchor's name as its value and points to the anchored node,
          // whose content is not duplicated.
          node->kind = Kind::Alias;
          node->value = document->copy(name.data(), name.size());
          node->target = found->second;
          break;
        }
        case YAML_SCALAR_EVENT:
          node = document->newNode();
          node->kind = Kind::Scalar;
          node->style = scalarStyle(event.data.scalar.style);
          // Copied by length, since a double-quoted scalar may contain NUL bytes.
          node->value = document->copy(event.data.scalar.value, event.data.scalar.length);
          node->tag = text(event.data.scalar.tag);
          node->anchor = text(event.data.scalar.anchor);
          break;
        case YAML_SEQUENCE_START_EVENT:
          node = document->newNode();
          node->kind = Kind::Sequence;
          node->style = event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE ? Style::Flow : Style::Block;
          node->tag = text(event.data.sequence_start.tag);
          node->anchor = text(event.data.sequence_start.anchor);
          break;
        case YAML_MAPPING_START_EVENT:
          node = document->newNode();
          node->kind = Kind::Mapping;
          node->style = event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE ? Style::Flow : Style::Block;
          node->tag = text(event.data.mapping_start.tag);
          node->anchor = text(event.data.mapping_start.anchor);
          break;
        case YAML_SEQUENCE_END_EVENT:
        // libyaml pairs start and end events, so the innermost open collection is the one that
        // ends here. Its children are handed over before pop_back destroys the vector that holds
        // them.
        case YAML_MAPPING_END_EVENT: {
          Open& done = open.back();
          done.node->children = document->copy(done.children);
          open.pop_back();
          continue;
        }
        default:
          continue;
      }

      node->line = static_cast<std::uint32_t>(event.start_mark.line + 1);
      // The event's texts die with it; keep the document's own copies.
      node->tag = document->copy(node->tag.data(), node->tag.size());
      node->anchor = document->copy(node->anchor.data(), node->anchor.size());
      // The key is a view, so it must be taken from the document's copy and not from the event.
      // The anchor is registered before the children are read, so in "&x [*x]" the alias points to
      // the sequence that contains it.
      if (!node->anchor.empty()) anchors[node->anchor] = node;

      if (open.empty()) {
        document->root_ = node;
      } else {
        open.back().children.push_back(node);
      }
      if (node->kind == Kind::Sequence || node->kind == Kind::Mapping) {
        // Tested before the push: with 1000 collections open, another one is refused, while a
        // scalar at that depth is still accepted.
        if (open.size() >= maxDepth) {
          ended = true;
          return std::unexpected(errors::Error("yaml: line " + std::to_string(node->line) +
                                               ": exceeded max depth of " + std::to_string(maxDepth)));
        }
        open.push_back({node, {}});
      }
    }
  }
};

Parser::Parser(std::string_view input) : state_(std::make_unique<State>()) {
  state_->input = input;
  yaml_parser_initialize(&state_->parser);
  yaml_parser_set_input_string(&state_->parser, reinterpret_cast<const unsigned char*>(input.data()),
                               input.size());
}

// Runs before state_ is destroyed, so libyaml's buffers are freed while the structure still
// exists. It is defined here because State is complete only in this file.
Parser::~Parser() { yaml_parser_delete(&state_->parser); }

std::expected<std::unique_ptr<Document>, errors::Error> Parser::next() { return state_->next(); }

// The parser goes away on return; the document can outlive it because its texts are copies.
std::expected<std::unique_ptr<Document>, errors::Error> parseFirst(std::string_view text) {
  Parser parser(text);
  return parser.next();
}

}  // namespace vantorel::yaml
