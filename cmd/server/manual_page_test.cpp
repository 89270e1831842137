// The manual page vantorel-hub(8) documents every key of config.yaml that
// the loader reads, and no other.
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/server/config.hpp"

namespace vantorel {
namespace {

struct PageEntry {
  std::string key;
  bool hasDefault = false;  // its paragraph says "Default:"
};

// The tagged paragraphs of the section CONFIGURATION: ".TP", then the key as
// ".B key" (with roff's "\-" for "-"), then its text up to the next request
// that ends the paragraph.
std::vector<PageEntry> configurationEntries(std::istream& page) {
  std::vector<PageEntry> entries;
  bool inSection = false;
  // Set by ".TP" and used up by the very next line, which is then read as the tag, whatever it
  // holds.
  bool tagNext = false;
  bool inEntry = false;
  for (std::string line; std::getline(page, line);) {
    // A heading closes the open paragraph before anything else is looked at. The title must match
    // in full: ".SH CONFIGURATION FILES" would not open the section.
    if (line.starts_with(".SH")) {
      inSection = line == ".SH CONFIGURATION";
      inEntry = false;
      continue;
    }
    if (!inSection) continue;
    if (tagNext) {
      tagNext = false;
      // A tag in another form is kept with its text as the key, so the test reports it as unknown
      // instead of losing it.
      std::string key = line.starts_with(".B ") ? line.substr(3) : "(not a .B line: " + line + ")";
      // Each replacement shortens the key, so the loop ends: "a\-b" becomes "a-b".
      for (std::size_t at; (at = key.find("\\-")) != std::string::npos;) key.replace(at, 2, "-");
      entries.push_back({key});
      inEntry = true;
      continue;
    }
    if (line == ".TP") {
      tagNext = true;
      inEntry = false;
    } else if (line == ".PP" || line == ".SS" || line.starts_with(".SS ")) {
      inEntry = false;
    } else if (inEntry && line.find("Default:") != std::string::npos) {
      // inEntry is set only after an entry was added, so back() exists and is the paragraph being
      // read.
      entries.back().hasDefault = true;
    }
  }
  return entries;
}

TEST(ManualPage, ListsExactlyTheKeysTheLoaderReads) {
  std::ifstream page(VANTOREL_MANUAL_PAGE);
  ASSERT_TRUE(page) << "cannot read " << VANTOREL_MANUAL_PAGE;
  std::vector<PageEntry> entries = configurationEntries(page);

  std::vector<std::string> loaderKeys = configKeys();
  // With no loader keys, an empty page would pass both comparisons below.
  ASSERT_FALSE(loaderKeys.empty());
  std::set<std::string> loader(loaderKeys.begin(), loaderKeys.end());
  std::set<std::string> documented;
  for (const PageEntry& entry : entries) {
    // The set drops repeats, so a key listed twice shows only in the result of insert.
    EXPECT_TRUE(documented.insert(entry.key).second) << entry.key << " is listed twice";
    EXPECT_TRUE(entry.hasDefault) << entry.key << ": its paragraph gives no \"Default:\"";
  }

  std::vector<std::string> undocumented;
  // Both ranges must be sorted, which the sets ensure. A loader with {a, b} and a page with {b, c}
  // give undocumented {a} here and unknown {c} below.
  std::set_difference(loader.begin(), loader.end(), documented.begin(), documented.end(),
                      std::back_inserter(undocumented));
  std::vector<std::string> unknown;
  std::set_difference(documented.begin(), documented.end(), loader.begin(), loader.end(),
                      std::back_inserter(unknown));
  EXPECT_TRUE(undocumented.empty()) << "keys the loader reads that " VANTOREL_MANUAL_PAGE " does not list: "
                                    << testing::PrintToString(undocumented);
  EXPECT_TRUE(unknown.empty()) << "keys " VANTOREL_MANUAL_PAGE " lists that the loader does not read: "
                               << testing::PrintToString(unknown);
}

}  // namespace
}  // namespace vantorel
