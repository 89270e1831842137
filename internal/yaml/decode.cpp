#include "internal/yaml/decode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "internal/yaml/parser.hpp"
#include "internal/yaml/scalar.hpp"

namespace vantorel::yaml {

namespace {

constexpr std::string_view mergeRequiresMap = "map merge requires map or sequence of maps as the value";
constexpr std::string_view invalidBase64 = "!!binary value contains invalid base64 data";
constexpr std::string_view excessiveAliasing = "document contains excessive aliasing";

// Problems past this many are counted, not listed: a hostile file must not
// turn into an error text of unbounded size.
constexpr std::size_t maxListedProblems = 1000;

// Work that aliases may cause beyond the document's own size. Without
// aliases every node is visited at most once; with them, a small document
// can ask for exponential work (nested merges of merges).
constexpr std::size_t aliasWorkBase = 10000;
constexpr std::size_t aliasWorkPerNode = 10;

// A scalar as a field receives it.
struct Resolved {
  enum class Type { Null, Bool, Int, Float, Timestamp, Text } type = Type::Text;
  std::string text;  // the value as written, or the bytes of a !!binary value
  Integer integer;
  double number = 0;
};

bool isMergeKey(const Node& key) {
  if (key.kind != Kind::Scalar || key.value != "<<") return false;
  if (key.tag.empty()) return key.style == Style::Plain;
  return shortTag(key.tag) == mergeTag;
}

bool writtenTag(const Node& node) { return !node.tag.empty() && node.tag != "!"; }

// The tag a message shows for a node: the one written, else the resolved one.
std::string displayTag(const Node& node) {
  if (writtenTag(node)) return shortTag(node.tag);
  switch (node.kind) {
    case Kind::Mapping: return std::string(mapTag);
    case Kind::Sequence: return std::string(seqTag);
    default:
      return std::string(node.style == Style::Plain && node.tag.empty() ? plainTag(node.value) : strTag);
  }
}

class Decoder {
 public:
  explicit Decoder(const Document& document)
      : aliasBudget_(aliasWorkBase + aliasWorkPerNode * document.nodeCount()) {}

  std::expected<void, errors::Error> run(const Node& root, const Record& record) {
    if (root.kind == Kind::Mapping) {
      decodeMapping(root, record);
    } else {
      decodeRecordValue(root, record);
    }
    if (failure_) return std::unexpected(errors::Error("yaml: " + *failure_));
    if (problems_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& problem : problems_) text.append("\n  ").append(problem);
    if (unlistedProblems_ > 0) {
      text.append("\n  ... and ").append(std::to_string(unlistedProblems_)).append(" more");
    }
    return std::unexpected(errors::Error(std::move(text)));
  }

 private:
  // While an alias's node is decoded the alias is remembered, so that
  // meeting it again inside that node is known to loop.
  class AliasScope {
   public:
    AliasScope() = default;
    AliasScope(const AliasScope&) = delete;
    AliasScope& operator=(const AliasScope&) = delete;
    ~AliasScope() {
      if (decoder_ != nullptr) decoder_->following_.pop_back();
    }

   private:
    friend class Decoder;
    Decoder* decoder_ = nullptr;
  };

  struct Entry {
    const Node* value;
    const Field* field;  // nullptr: a key that names no field, or a merge key
    bool merge;
  };

  bool fail(std::string message) {
    failure_ = std::move(message);
    return false;
  }

  bool spend(std::size_t work) {
    aliasWork_ += work;
    return aliasWork_ <= aliasBudget_ || fail(std::string(excessiveAliasing));
  }

  // Replaces an alias by its node; false (with the failure set) on a loop.
  bool enter(const Node*& node, AliasScope& scope) {
    if (node->kind != Kind::Alias) return true;
    if (std::find(following_.begin(), following_.end(), node) != following_.end()) {
      return fail("anchor '" + std::string(node->value) + "' value contains itself");
    }
    if (!spend(1)) return false;
    following_.push_back(node);
    scope.decoder_ = this;
    node = node->target;
    return true;
  }

  void problem(std::string message) {
    if (problems_.size() < maxListedProblems) {
      problems_.push_back(std::move(message));
    } else {
      ++unlistedProblems_;
    }
  }

  void mismatch(const Node& node, std::string_view typeName) {
    std::string tag = displayTag(node);
    std::string message = "line " + std::to_string(node.line) + ": cannot unmarshal " + tag;
    if (tag != mapTag && tag != seqTag) {
      message += " `";
      if (node.value.size() > 10) {
        message.append(node.value.substr(0, 7)).append("...");
      } else {
        message.append(node.value);
      }
      message += '`';
    }
    message.append(" into ").append(typeName);
    problem(std::move(message));
  }

  // What a scalar means, its explicit tag applied; false when the tag does
  // not fit the value.
  bool resolve(const Node& node, Resolved& out) {
    std::string tag;
    if (!writtenTag(node)) {
      tag = node.style == Style::Plain && node.tag.empty() ? plainTag(node.value) : strTag;
    } else {
      tag = shortTag(node.tag);
      if (tag == binaryTag) {
        std::optional<std::string> bytes = decodeBase64(node.value);
        if (!bytes) return fail(std::string(invalidBase64));
        out.type = Resolved::Type::Text;
        out.text = std::move(*bytes);
        return true;
      }
      bool checked = tag == nullTag || tag == boolTag || tag == intTag || tag == floatTag ||
                     tag == timestampTag || tag == mapTag || tag == seqTag;
      if (checked) {
        std::string_view own = plainTag(node.value);
        if (own != tag && !(tag == floatTag && own == intTag)) {
          return fail("cannot decode " + std::string(own) + " `" + std::string(node.value) + "` as a " + tag);
        }
      } else {
        tag = strTag;  // !!str, and tags of the file's own: the text as written
      }
    }

    out.text = node.value;
    if (tag == nullTag) {
      out.type = Resolved::Type::Null;
    } else if (tag == boolTag) {
      out.type = Resolved::Type::Bool;
    } else if (tag == timestampTag) {
      out.type = Resolved::Type::Timestamp;
    } else if (tag == intTag) {
      out.type = Resolved::Type::Int;
      out.integer = *parseInteger(node.value);
    } else if (tag == floatTag) {
      out.type = Resolved::Type::Float;
      if (auto integer = parseInteger(node.value)) {
        double magnitude = static_cast<double>(integer->magnitude);
        out.number = integer->negative ? -magnitude : magnitude;
      } else {
        out.number = *parseFloat(node.value);
      }
    } else {
      out.type = Resolved::Type::Text;
    }
    return true;
  }

  // The field a key names, or nullptr. False on a failure.
  bool lookup(const Node& keyNode, const Record& record, const Field*& field) {
    field = nullptr;
    AliasScope scope;
    const Node* key = &keyNode;
    if (!enter(key, scope)) return false;
    if (key->kind != Kind::Scalar) return true;  // a collection names no field
    Resolved resolved;
    if (!resolve(*key, resolved)) return false;
    if (resolved.type == Resolved::Type::Null) return true;
    for (const Field& candidate : record.fields) {
      if (candidate.key == resolved.text) {
        field = &candidate;
        break;
      }
    }
    return true;
  }

  // Adds one message per pair of keys with the same text; true if any.
  bool reportDuplicates(const Node& mapping) {
    auto key = [&](std::uint32_t i) -> const Node& { return *mapping.children[2 * std::size_t{i}]; };
    // Scalar keys and alias keys are compared among their own kind; sorting
    // brings equal keys together, in the order they stand.
    std::vector<std::uint32_t> order;
    order.reserve(mapping.children.size() / 2);
    for (std::uint32_t i = 0; i < mapping.children.size() / 2; ++i) {
      if (key(i).kind == Kind::Scalar || key(i).kind == Kind::Alias) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const Node& x = key(a);
      const Node& y = key(b);
      if (x.kind != y.kind) return x.kind < y.kind;
      if (x.value != y.value) return x.value < y.value;
      return a < b;
    });

    // Each key that a later key repeats, with where its repeats lie in order.
    struct Repeated {
      std::uint32_t index;
      std::size_t firstLater;
      std::size_t end;
    };
    std::vector<Repeated> repeated;
    for (std::size_t start = 0, end; start < order.size(); start = end) {
      const Node& first = key(order[start]);
      for (end = start + 1; end < order.size(); ++end) {
        const Node& next = key(order[end]);
        if (next.kind != first.kind || next.value != first.value) break;
      }
      for (std::size_t k = start; k + 1 < end; ++k) repeated.push_back({order[k], k + 1, end});
    }
    if (repeated.empty()) return false;

    // Pairs in the order (earlier key, later key): the second against the
    // first, the third against the first, then the third against the second.
    std::sort(repeated.begin(), repeated.end(),
              [](const Repeated& a, const Repeated& b) { return a.index < b.index; });
    for (const Repeated& earlier : repeated) {
      for (std::size_t k = earlier.firstLater; k < earlier.end; ++k) {
        if (problems_.size() >= maxListedProblems) {
          unlistedProblems_ += earlier.end - k;
          break;
        }
        const Node& later = key(order[k]);
        problem("line " + std::to_string(later.line) + ": mapping key " + errors::quote(later.value) +
                " already defined at line " + std::to_string(key(earlier.index).line));
      }
    }
    return true;
  }

  bool decodeMapping(const Node& mapping, const Record& record) {
    std::vector<bool> claimed(record.fields.size(), false);
    return mergeInto(mapping, record, claimed);
  }

  // Decodes a mapping's keys onto the fields that no key has claimed yet.
  // Its own keys claim their fields first, wherever its merge keys stand;
  // then each merge key offers its mappings the fields still free, the
  // earlier mapping first.
  bool mergeInto(const Node& mapping, const Record& record, std::vector<bool>& claimed) {
    if (++depth_ > Parser::maxDepth) return fail("exceeded max depth of " + std::to_string(Parser::maxDepth));
    bool ok = mergeEntries(mapping, record, claimed);
    --depth_;
    return ok;
  }

  bool mergeEntries(const Node& mapping, const Record& record, std::vector<bool>& claimed) {
    auto [checked, first] = hasDuplicates_.try_emplace(&mapping, false);
    if (first) checked->second = reportDuplicates(mapping);
    if (checked->second) return true;
    std::size_t count = mapping.children.size() / 2;
    if (!following_.empty() && !spend(count)) return false;

    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Node& key = *mapping.children[2 * i];
      Entry entry{mapping.children[2 * i + 1], nullptr, isMergeKey(key)};
      if (!entry.merge && !lookup(key, record, entry.field)) return false;
      if (entry.field != nullptr) {
        auto index = static_cast<std::size_t>(entry.field - record.fields.data());
        if (claimed[index]) {
          entry.field = nullptr;
        } else {
          claimed[index] = true;
        }
      }
      entries.push_back(entry);
    }
    for (const Entry& entry : entries) {
      bool ok = entry.merge ? mergeValue(*entry.value, record, claimed)
                            : entry.field == nullptr || decodeField(*entry.field, *entry.value);
      if (!ok) return false;
    }
    return true;
  }

  bool mergeValue(const Node& value, const Record& record, std::vector<bool>& claimed) {
    AliasScope scope;
    const Node* node = &value;
    bool alias = node->kind == Kind::Alias;
    if (!enter(node, scope)) return false;
    if (node->kind == Kind::Mapping) return mergeInto(*node, record, claimed);
    if (node->kind != Kind::Sequence || alias) return fail(std::string(mergeRequiresMap));
    for (const Node* item : node->children) {
      AliasScope itemScope;
      const Node* source = item;
      if (!enter(source, itemScope)) return false;
      if (source->kind != Kind::Mapping) return fail(std::string(mergeRequiresMap));
      if (!mergeInto(*source, record, claimed)) return false;
    }
    return true;
  }

  bool decodeField(const Field& field, const Node& value) {
    AliasScope scope;
    const Node* node = &value;
    if (!enter(node, scope)) return false;
    return std::visit([&](auto* target) { return decodeInto(target, *node); }, field.target);
  }

  bool decodeInto(const Record* record, const Node& node) {
    if (node.kind == Kind::Mapping) return decodeMapping(node, *record);
    return decodeRecordValue(node, *record);
  }

  // A value other than a mapping for a record: null leaves it alone.
  bool decodeRecordValue(const Node& node, const Record& record) {
    if (node.kind == Kind::Scalar) {
      Resolved resolved;
      if (!resolve(node, resolved)) return false;
      if (resolved.type == Resolved::Type::Null) return true;
    }
    mismatch(node, record.typeName);
    return true;
  }

  bool decodeInto(std::string* target, const Node& node) {
    if (node.kind != Kind::Scalar) {
      mismatch(node, textTypeName);
      return true;
    }
    Resolved resolved;
    if (!resolve(node, resolved)) return false;
    if (resolved.type != Resolved::Type::Null) *target = std::move(resolved.text);
    return true;
  }

  bool decodeInto(duration::Duration* target, const Node& node) {
    if (node.kind != Kind::Scalar) {
      mismatch(node, durationTypeName);
      return true;
    }
    Resolved resolved;
    if (!resolve(node, resolved)) return false;
    if (resolved.type == Resolved::Type::Null) return true;
    std::optional<duration::Duration> parsed;
    if (resolved.type == Resolved::Type::Text) parsed = duration::parse(resolved.text);
    if (parsed) {
      *target = *parsed;
    } else {
      mismatch(node, durationTypeName);
    }
    return true;
  }

  bool decodeInto(std::int64_t* target, const Node& node) {
    if (node.kind != Kind::Scalar) {
      mismatch(node, integerTypeName);
      return true;
    }
    Resolved resolved;
    if (!resolve(node, resolved)) return false;
    std::optional<std::int64_t> value;
    switch (resolved.type) {
      case Resolved::Type::Null:
        return true;
      case Resolved::Type::Int:
        value = resolved.integer.toInt64();
        break;
      case Resolved::Type::Float: {
        // Truncated toward zero; values below the range saturate, values
        // above it (and NaN) do not fit.
        constexpr double limit = 9223372036854775808.0;  // 2^63
        double number = resolved.number;
        if (number < limit && !std::isnan(number)) {
          value = number < -limit ? std::numeric_limits<std::int64_t>::min()
                                  : static_cast<std::int64_t>(std::trunc(number));
        }
        break;
      }
      default:
        break;
    }
    if (value) {
      *target = *value;
    } else {
      mismatch(node, integerTypeName);
    }
    return true;
  }

  std::vector<std::string> problems_;
  std::size_t unlistedProblems_ = 0;
  std::optional<std::string> failure_;
  std::vector<const Node*> following_;
  // Mappings whose keys have been checked, and whether two were the same. A
  // mapping that aliases bring back is not sorted again, and its duplicate
  // keys are reported once: the aliases would otherwise multiply the cost of
  // a large mapping and the messages about it.
  std::unordered_map<const Node*, bool> hasDuplicates_;
  std::size_t aliasWork_ = 0;
  std::size_t aliasBudget_;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<void, errors::Error> decode(std::string_view text, const Record& root) {
  auto document = parseFirst(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (*document == nullptr) return {};
  Decoder decoder(**document);
  return decoder.run((*document)->root(), root);
}

}  // namespace vantorel::yaml
