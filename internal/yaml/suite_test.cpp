// Runs the public YAML test suite through our reader and through libyaml's
// own event parser. libyaml decides what is valid YAML; our layer only
// composes its events into documents, so over every case it must read what
// libyaml reads and refuse what libyaml refuses. Where libyaml itself departs
// from the suite, the case is listed below, and the list is checked to stay
// true.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <yaml.h>

#include "internal/yaml/document.hpp"
#include "internal/yaml/parser.hpp"

namespace vantorel::yaml {
namespace {

namespace fs = std::filesystem;

const fs::path suiteDir = fs::path(VANTOREL_SHARED_DIR) / "yaml-test-suite";

// How libyaml 0.2.5 departs from the suite's verdict on a case.
enum class Known { AcceptedInvalid, RefusedValid };

struct KnownDifference {
  std::string_view id;
  Known kind;
};

constexpr KnownDifference knownDifferences[] = {
    // Invalid input libyaml reads without complaint.
    {"9C9N", Known::AcceptedInvalid}, {"9HCY", Known::AcceptedInvalid},
    {"9JBA", Known::AcceptedInvalid}, {"CVW2", Known::AcceptedInvalid},
    {"DK95/01", Known::AcceptedInvalid}, {"EB22", Known::AcceptedInvalid},
    {"G5U8", Known::AcceptedInvalid}, {"MUS6/00", Known::AcceptedInvalid},
    {"MUS6/01", Known::AcceptedInvalid}, {"QB6E", Known::AcceptedInvalid},
    {"RHX7", Known::AcceptedInvalid}, {"S98Z", Known::AcceptedInvalid},
    {"SU5Z", Known::AcceptedInvalid}, {"X4QW", Known::AcceptedInvalid},
    {"Y79Y/003", Known::AcceptedInvalid}, {"YJV2", Known::AcceptedInvalid},
    // Valid input libyaml refuses.
    {"2JQS", Known::RefusedValid}, {"2LFX", Known::RefusedValid}, {"2SXE", Known::RefusedValid},
    {"4ABK", Known::RefusedValid}, {"4MUZ/00", Known::RefusedValid},
    {"4MUZ/01", Known::RefusedValid}, {"4MUZ/02", Known::RefusedValid},
    {"58MP", Known::RefusedValid}, {"5MUD", Known::RefusedValid}, {"5T43", Known::RefusedValid},
    {"6BCT", Known::RefusedValid}, {"6CA3", Known::RefusedValid}, {"6LVF", Known::RefusedValid},
    {"6M2F", Known::RefusedValid}, {"7Z25", Known::RefusedValid}, {"8XYN", Known::RefusedValid},
    {"96NN/00", Known::RefusedValid}, {"96NN/01", Known::RefusedValid},
    {"9SA2", Known::RefusedValid}, {"A2M4", Known::RefusedValid}, {"BEC7", Known::RefusedValid},
    {"CFD4", Known::RefusedValid}, {"DBG4", Known::RefusedValid}, {"DK3J", Known::RefusedValid},
    {"DK95/00", Known::RefusedValid}, {"DK95/03", Known::RefusedValid},
    {"DK95/04", Known::RefusedValid}, {"FP8R", Known::RefusedValid}, {"FRK4", Known::RefusedValid},
    {"HM87/00", Known::RefusedValid}, {"HWV9", Known::RefusedValid}, {"K3WX", Known::RefusedValid},
    {"M2N8/00", Known::RefusedValid}, {"M7A3", Known::RefusedValid},
    {"MUS6/05", Known::RefusedValid}, {"MUS6/06", Known::RefusedValid},
    {"NHX8", Known::RefusedValid}, {"NJ66", Known::RefusedValid}, {"NKF9", Known::RefusedValid},
    {"Q5MG", Known::RefusedValid}, {"QT73", Known::RefusedValid}, {"R4YG", Known::RefusedValid},
    {"S3PD", Known::RefusedValid}, {"SM9W/01", Known::RefusedValid},
    {"UKK6/00", Known::RefusedValid}, {"UT92", Known::RefusedValid},
    {"VJP3/01", Known::RefusedValid}, {"W4TN", Known::RefusedValid}, {"W5VH", Known::RefusedValid},
    {"Y79Y/001", Known::RefusedValid}, {"Y79Y/010", Known::RefusedValid},
};

std::string_view word(Known kind) {
  return kind == Known::AcceptedInvalid ? "accepted-invalid" : "refused-valid";
}

struct Case {
  std::string id;  // "ID", or "ID/NN" for one variant of a case
  fs::path folder;
  bool invalid = false;
};

// A reading of one case's input, in the suite's event notation. When the
// input was refused, events holds what was read before the refusal.
struct Reading {
  bool accepted = false;
  std::string events;
  std::string error;
};

struct LibyamlReading : Reading {
  // The length of events up to the end of the last document libyaml
  // finished before refusing the input.
  std::size_t finishedDocuments = 0;
  // The name of the first alias whose anchor its document had not defined
  // before it; libyaml lets those through.
  std::optional<std::string> undefinedAlias;
};

struct OurReading : Reading {
  // Aliases bound to some node other than the last one their document
  // anchored with that name before them.
  std::vector<std::string> misboundAliases;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every folder holding an in.yaml, in id order.
std::vector<Case> caseFolders() {
  std::vector<Case> cases;
  for (const auto& entry : fs::recursive_directory_iterator(suiteDir)) {
    if (!entry.is_regular_file() || entry.path().filename() != "in.yaml") continue;
    fs::path folder = entry.path().parent_path();
    cases.push_back({folder.lexically_relative(suiteDir).generic_string(), folder,
                     fs::exists(folder / "error")});
  }
  std::ranges::sort(cases, {}, &Case::id);
  return cases;
}

// The suite writes control characters and backslashes in values as escapes.
std::string escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string properties(std::string_view anchor, std::string_view tag) {
  std::string out;
  if (!anchor.empty()) out += " &" + std::string(anchor);
  if (!tag.empty()) out += " <" + std::string(tag) + ">";
  return out;
}

// Our documents do not keep whether "---" or "..." was written, so neither
// reading writes those markers, and the suite's are dropped before comparing.
std::string withoutDocumentMarkers(std::string_view events) {
  std::string out;
  std::istringstream lines{std::string(events)};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("+DOC")) line = "+DOC";
    if (line.starts_with("-DOC")) line = "-DOC";
    out += line + "\n";
  }
  return out;
}

std::string_view text(const yaml_char_t* bytes) {
  return bytes == nullptr ? std::string_view{} : reinterpret_cast<const char*>(bytes);
}

char indicator(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_PLAIN_SCALAR_STYLE: return ':';
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return '\'';
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return '"';
    case YAML_LITERAL_SCALAR_STYLE: return '|';
    case YAML_FOLDED_SCALAR_STYLE: return '>';
    default: return '?';
  }
}

char indicator(Style style) {
  switch (style) {
    case Style::Plain: return ':';
    case Style::SingleQuoted: return '\'';
    case Style::DoubleQuoted: return '"';
    case Style::Literal: return '|';
    case Style::Folded: return '>';
    default: return '?';  // a collection's style on a scalar
  }
}

std::string eventLine(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_STREAM_START_EVENT: return "+STR";
    case YAML_STREAM_END_EVENT: return "-STR";
    case YAML_DOCUMENT_START_EVENT: return "+DOC";
    case YAML_DOCUMENT_END_EVENT: return "-DOC";
    case YAML_MAPPING_START_EVENT: {
      const auto& start = event.data.mapping_start;
      return std::string("+MAP") + (start.style == YAML_FLOW_MAPPING_STYLE ? " {}" : "") +
             properties(text(start.anchor), text(start.tag));
    }
    case YAML_MAPPING_END_EVENT: return "-MAP";
    case YAML_SEQUENCE_START_EVENT: {
      const auto& start = event.data.sequence_start;
      return std::string("+SEQ") + (start.style == YAML_FLOW_SEQUENCE_STYLE ? " []" : "") +
             properties(text(start.anchor), text(start.tag));
    }
    case YAML_SEQUENCE_END_EVENT: return "-SEQ";
    case YAML_SCALAR_EVENT: {
      const auto& scalar = event.data.scalar;
      std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
      return "=VAL" + properties(text(scalar.anchor), text(scalar.tag)) + " " +
             indicator(scalar.style) + escaped(value);
    }
    case YAML_ALIAS_EVENT: return "=ALI *" + std::string(text(event.data.alias.anchor));
    default: return "?EVENT";
  }
}

// The events of libyaml's own parser, up to the end of the stream or the
// first error.
LibyamlReading libyamlEvents(std::string_view input) {
  LibyamlReading reading;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()),
                               input.size());
  std::unordered_set<std::string> anchors;  // of the current document
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      reading.error = parser.problem != nullptr ? parser.problem : "unknown problem";
      if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR) {
        reading.error = "line " + std::to_string(parser.problem_mark.line + 1) + ": " + reading.error;
      }
      break;
    }
    reading.events += eventLine(event) + "\n";
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT: anchors.clear(); break;
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT: reading.finishedDocuments = reading.events.size(); break;
      case YAML_STREAM_END_EVENT: reading.accepted = done = true; break;
      case YAML_ALIAS_EVENT: {
        std::string name(text(event.data.alias.anchor));
        if (!anchors.contains(name) && !reading.undefinedAlias) reading.undefinedAlias = name;
        break;
      }
      case YAML_SCALAR_EVENT: anchors.emplace(text(event.data.scalar.anchor)); break;
      case YAML_SEQUENCE_START_EVENT: anchors.emplace(text(event.data.sequence_start.anchor)); break;
      case YAML_MAPPING_START_EVENT: anchors.emplace(text(event.data.mapping_start.anchor)); break;
      default: break;
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return reading;
}

// Writes one of our documents back as the events it was read from.
class OurWriter {
 public:
  explicit OurWriter(OurReading& reading) : reading_(reading) {}

  void document(const Document& document) {
    anchors_.clear();
    reading_.events += "+DOC\n";
    node(document.root());
    reading_.events += "-DOC\n";
  }

 private:
  void node(const Node& node) {
    std::string& out = reading_.events;
    if (!node.anchor.empty()) anchors_[node.anchor] = &node;
    switch (node.kind) {
      case Kind::Scalar:
        out += "=VAL" + properties(node.anchor, node.tag) + " " + indicator(node.style) +
               escaped(node.value) + "\n";
        return;
      case Kind::Alias: {
        out += "=ALI *" + std::string(node.value) + "\n";
        auto bound = anchors_.find(node.value);
        if (bound == anchors_.end() || bound->second != node.target) {
          reading_.misboundAliases.emplace_back(node.value);
        }
        return;
      }
      case Kind::Sequence:
        out += std::string("+SEQ") + (node.style == Style::Flow ? " []" : "") +
               properties(node.anchor, node.tag) + "\n";
        for (const Node* child : node.children) this->node(*child);
        out += "-SEQ\n";
        return;
      case Kind::Mapping:
        out += std::string("+MAP") + (node.style == Style::Flow ? " {}" : "") +
               properties(node.anchor, node.tag) + "\n";
        for (const Node* child : node.children) this->node(*child);
        out += "-MAP\n";
        return;
    }
  }

  OurReading& reading_;
  std::unordered_map<std::string_view, const Node*> anchors_;
};

// Every document our reader gives for input, up to the end or its first error.
OurReading ourEvents(std::string_view input) {
  OurReading reading;
  OurWriter writer(reading);
  Parser parser(input);
  reading.events = "+STR\n";
  for (;;) {
    auto document = parser.next();
    if (!document) {
      reading.error = document.error().text();
      return reading;
    }
    if (*document == nullptr) break;
    writer.document(**document);
  }
  reading.events += "-STR\n";
  reading.accepted = true;
  return reading;
}

bool refusedForUnknownAnchor(const OurReading& ours) {
  return !ours.accepted && ours.error.starts_with("yaml: unknown anchor '");
}

std::string verdict(bool accepted) { return accepted ? "accepted" : "refused"; }

// "event N: expected ..., got ..." for the first line where two event texts part.
std::string firstDifference(std::string_view expected, std::string_view got) {
  std::istringstream left{std::string(expected)}, right{std::string(got)};
  std::string a, b;
  for (int line = 1;; ++line) {
    bool moreLeft = static_cast<bool>(std::getline(left, a));
    bool moreRight = static_cast<bool>(std::getline(right, b));
    if (!moreLeft && !moreRight) return "no difference";
    if (!moreLeft) a = "(end)";
    if (!moreRight) b = "(end)";
    if (a != b) {
      return "event " + std::to_string(line) + ": expected `" + a + "`, got `" + b + "`";
    }
  }
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

class YamlSuite : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(suiteDir)) {
      GTEST_SKIP() << "the YAML test suite is not at " << suiteDir.string();
    }
    cases_ = caseFolders();
    ASSERT_FALSE(cases_.empty()) << "no case (folder with in.yaml) under " << suiteDir.string();
  }

  std::vector<Case> cases_;
};

TEST_F(YamlSuite, RefusesExactlyTheInvalidCasesBarLibyamlsKnownDifferences) {
  std::unordered_map<std::string_view, Known> known;
  for (const auto& difference : knownDifferences) {
    EXPECT_TRUE(known.emplace(difference.id, difference.kind).second)
        << difference.id << " is listed twice";
  }
  std::unordered_set<std::string_view> seen;

  for (const Case& c : cases_) {
    std::string input = readFile(c.folder / "in.yaml");
    OurReading ours = ourEvents(input);
    std::optional<Known> differs;
    if (ours.accepted && c.invalid) differs = Known::AcceptedInvalid;
    if (!ours.accepted && !c.invalid) differs = Known::RefusedValid;

    auto listed = known.find(c.id);
    if (listed == known.end()) {
      EXPECT_FALSE(differs) << c.id << ": we " << verdict(ours.accepted) << " it but the suite marks it "
                            << (c.invalid ? "invalid" : "valid") << (ours.error.empty() ? "" : "; ")
                            << ours.error;
      continue;
    }
    seen.insert(listed->first);
    EXPECT_EQ(differs, listed->second)
        << c.id << " is listed as " << word(listed->second) << " but we "
        << verdict(ours.accepted) << " it and the suite marks it " << (c.invalid ? "invalid" : "valid");
    // A listed difference must be libyaml's own, not one our layer brings.
    EXPECT_EQ(libyamlEvents(input).accepted, ours.accepted)
        << c.id << " is listed as " << word(listed->second) << " but libyaml's own parser "
        << verdict(!ours.accepted) << " it";
  }
  for (const auto& difference : knownDifferences) {
    EXPECT_TRUE(seen.contains(difference.id))
        << difference.id << " is listed as " << word(difference.kind) << " but is not in the suite";
  }
}

TEST_F(YamlSuite, ReadsWhatLibyamlReads) {
  std::size_t compared = 0;
  std::vector<std::string> libyamlReadsOtherwise;
  std::vector<std::string> refusedForAnchor;

  for (const Case& c : cases_) {
    std::string input = readFile(c.folder / "in.yaml");
    LibyamlReading raw = libyamlEvents(input);
    OurReading ours = ourEvents(input);
    ++compared;

    for (const std::string& alias : ours.misboundAliases) {
      ADD_FAILURE() << c.id << ": alias *" << alias
                    << " is bound to a node other than the last one anchored with that name before it";
    }

    if (raw.accepted && !ours.accepted && raw.undefinedAlias && refusedForUnknownAnchor(ours)) {
      // Our own check, stricter than libyaml; only ever right on invalid input.
      EXPECT_TRUE(c.invalid) << c.id << ": we refuse alias *" << *raw.undefinedAlias
                             << " to an undefined anchor, but the suite marks the case valid";
      EXPECT_NE(ours.error.find("'" + *raw.undefinedAlias + "'"), std::string::npos)
          << c.id << ": libyaml's first undefined alias is *" << *raw.undefinedAlias
          << " but we report: " << ours.error;
      refusedForAnchor.push_back(c.id);
      continue;
    }
    if (!raw.accepted) {
      EXPECT_FALSE(ours.accepted) << c.id << ": libyaml refuses it (" << raw.error << ") but we accept it";
      if (ours.accepted || refusedForUnknownAnchor(ours)) continue;
      EXPECT_EQ("yaml: " + raw.error, ours.error) << c.id << ": our error text is not libyaml's";
      // The documents before the error are read as libyaml read them. Refused
      // before the stream began, libyaml wrote nothing; our reading always
      // opens with the stream.
      std::string finished = raw.events.empty() ? "+STR\n" : raw.events.substr(0, raw.finishedDocuments);
      EXPECT_EQ(finished, ours.events)
          << c.id << ": documents before the error differ, " << firstDifference(finished, ours.events);
      continue;
    }
    if (!ours.accepted) {
      ADD_FAILURE() << c.id << ": libyaml reads it but we refuse it: " << ours.error;
      continue;
    }
    const std::string& expected = raw.events;  // written without "---" and "..." already
    EXPECT_EQ(expected, ours.events)
        << c.id << ": our events differ from libyaml's, " << firstDifference(expected, ours.events);

    if (!c.invalid) {
      std::string suite = withoutDocumentMarkers(readFile(c.folder / "test.event"));
      if (expected != suite) libyamlReadsOtherwise.push_back(c.id);
    }
  }

  std::string ids = joined(libyamlReadsOtherwise);
  std::cout << "[ suite    ] " << compared << " cases compared with libyaml; libyaml reads "
            << libyamlReadsOtherwise.size() << " valid cases otherwise than the suite: " << ids
            << "\n[ suite    ] we alone refuse " << refusedForAnchor.size()
            << " invalid cases for an alias to an undefined anchor: " << joined(refusedForAnchor) << "\n";
  RecordProperty("cases_compared", static_cast<int>(compared));
  RecordProperty("valid_cases_libyaml_reads_otherwise", static_cast<int>(libyamlReadsOtherwise.size()));
  RecordProperty("valid_cases_libyaml_reads_otherwise_ids", ids);
}

}  // namespace
}  // namespace vantorel::yaml
