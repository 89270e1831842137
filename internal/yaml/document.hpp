// The YAML document model: the nodes of one document as the parser read
// them, with tags, anchors, aliases and line numbers kept for the decoder's
// messages. A document owns all of its nodes and texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory_resource>
#include <span>
#include <string_view>

namespace vantorel::yaml {

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

enum class Style : std::uint8_t {
  Plain,
  SingleQuoted,
  DoubleQuoted,
  Literal,
  Folded,
  Block,  // collections
  Flow,   // collections
};

struct Node {
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  std::uint32_t line = 0;  // 1-based line at which the node begins
  // The tag as written, with its handle expanded ("tag:yaml.org,2002:int",
  // "!local", "!"); empty when none was written.
  std::string_view tag;
  std::string_view anchor;
  // A scalar's text after quoting, escapes and folding; an alias's anchor name.
  std::string_view value;
  // A sequence's items; a mapping's keys and values, alternating.
  std::span<const Node* const> children;
  // An alias's node: the one its anchor named when the alias was read.
  const Node* target = nullptr;
};

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Node& root() const { return *root_; }
  std::size_t nodeCount() const { return nodeCount_; }

 private:
  friend class Parser;

  Node* newNode() {
    ++nodeCount_;
    return new (arena_.allocate(sizeof(Node), alignof(Node))) Node{};
  }
  std::string_view copy(const void* data, std::size_t size) {
    if (size == 0) return {};
    auto* bytes = static_cast<char*>(arena_.allocate(size, 1));
    std::memcpy(bytes, data, size);
    return {bytes, size};
  }
  std::span<const Node* const> copy(std::span<const Node* const> nodes) {
    if (nodes.empty()) return {};
    auto* array = static_cast<const Node**>(
        arena_.allocate(nodes.size() * sizeof(const Node*), alignof(const Node*)));
    std::copy(nodes.begin(), nodes.end(), array);
    return {array, nodes.size()};
  }

  // Nodes and texts live in one arena and die with the document; nodes are
  // trivially destructible, so nothing walks the tree to free it.
  std::pmr::monotonic_buffer_resource arena_;
  Node* root_ = nullptr;
  std::size_t nodeCount_ = 0;
};

}  // namespace vantorel::yaml
