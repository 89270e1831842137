// Configuration files written to hurt: alias bombs, deep nesting, huge
// files, broken encodings. Each must end the real binary at once with its
// start line and one fatal line, in bounded memory.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "tests/hub_process.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// Far above what a refused configuration needs (about 5 MiB plainly, 30 MiB
// under AddressSanitizer) and far below what a loader that builds a document
// of a 50 MiB file takes.
constexpr long peakResidentLimitKiB = 128 * 1024;

constexpr std::size_t mebibyte = 1024 * 1024;

// Writes head, then unit repeated until the file holds at least size bytes,
// then tail, without holding the whole file in memory: the hub inherits the
// test's resident pages when it is forked, and its peak would count them.
void writeRepeated(const std::filesystem::path& file, std::string_view head, std::string_view unit,
                   std::size_t size, std::string_view tail) {
  std::ofstream out(file, std::ios::binary);
  out << head;
  std::string chunk;
  while (chunk.size() < 65536) chunk += unit;
  std::size_t written = head.size();
  while (written < size) {
    out << chunk;
    written += chunk.size();
  }
  out << tail;
}

// Writes "port: 0" and then numbered keys up to size bytes, a chunk at a
// time: a document of millions of distinct keys.
void writeKeys(const std::filesystem::path& file, std::size_t size) {
  std::ofstream out(file, std::ios::binary);
  out << "port: 0\n";
  std::string chunk;
  for (std::size_t written = 0, key = 0; written < size; written += chunk.size()) {
    chunk.clear();
    while (chunk.size() < 65536) chunk += "k" + std::to_string(key++) + ": 1\n";
    out << chunk;
  }
}

// Writes the configuration of a case into a work directory.
using Writer = std::function<void(const std::filesystem::path& file)>;

Writer text(std::string contents) {
  return [contents = std::move(contents)](const std::filesystem::path& file) {
    std::ofstream(file, std::ios::binary) << contents;
  };
}

std::string aliasBomb() {
  std::string yaml = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string alias = "*a" + std::to_string(level - 1);
    yaml += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + alias;
    for (int i = 1; i < 10; ++i) yaml += ", " + alias;
    yaml += "]\n";
  }
  return yaml + "port: *a9\n";
}

// Each level merges the one below twice: 2^40 merges of a thousand keys.
std::string mergeBomb() {
  std::string yaml = "l0: &l0 {";
  for (int i = 0; i < 1000; ++i) yaml += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
  yaml += "port: 1}\n";
  for (int level = 1; level <= 40; ++level) {
    std::string below = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [" + below + ", " + below + "]}\n";
  }
  return yaml + "<<: *l40\n";
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Block mappings one level deeper on each line, one blank more each time.
std::string deepBlockMappings(std::size_t levels) {
  std::string yaml;
  for (std::size_t level = 0; level < levels; ++level) yaml += std::string(level, ' ') + "a:\n";
  return yaml;
}

constexpr std::size_t deep = 100000;

struct Hostile {
  std::string name;
  Writer write;
  std::string fatal;  // the message after "Failed to load config: "
};

const std::string depthExceeded = "parse config: yaml: line 1: exceeded max depth of 1000";
const std::string tooLarge = "read config file: read config.yaml: file too large (limit 1048576 bytes)";

const Hostile hostileCases[] = {
    {"alias bomb", text(aliasBomb()),
     "parse config: yaml: unmarshal errors:\n  line 10: cannot unmarshal !!seq into string"},
    {"merge key bomb", text(mergeBomb()), "parse config: yaml: document contains excessive aliasing"},
    {"deep flow sequences", text("x: " + repeated("[", deep) + repeated("]", deep) + "\n"), depthExceeded},
    {"deep unclosed flow sequences", text("x: " + repeated("[", deep) + "\n"), depthExceeded},
    {"deep flow mappings", text("x: " + repeated("{a: ", deep) + "1" + repeated("}", deep) + "\n"), depthExceeded},
    {"deep block sequences", text("x:\n" + repeated("- ", deep) + "1\n"),
     "parse config: yaml: line 2: exceeded max depth of 1000"},
    {"deep block mappings", text(deepBlockMappings(1001)),
     "parse config: yaml: line 1001: exceeded max depth of 1000"},
    {"deep merges", text(repeated("<<: {", deep) + "port: 1" + repeated("}", deep) + "\n"), depthExceeded},
    {"50 MiB of keys",
     [](const std::filesystem::path& file) { writeKeys(file, 50 * mebibyte); },
     tooLarge},
    {"50 MiB scalar",
     [](const std::filesystem::path& file) { writeRepeated(file, "port: 0\napi_key: ", "x", 50 * mebibyte, "\n"); },
     tooLarge},
    {"50 MiB flow sequence",
     [](const std::filesystem::path& file) { writeRepeated(file, "port: 0\nx: [", "1,", 50 * mebibyte, "1]\n"); },
     tooLarge},
    {"endless file",
     [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); }, tooLarge},
};

// Each kind of bad UTF-8 in a key, in a value and in a comment. A truncated
// sequence is only one at the end of the file; inside, it is a bad trailing
// byte.
std::vector<Hostile> badUtf8Cases() {
  struct Kind {
    std::string_view name;
    std::string_view bytes;
    std::string_view problem;
  };
  const Kind kinds[] = {
      {"stray continuation byte", "\x80", "invalid leading UTF-8 octet"},
      {"overlong form", "\xc0\xaf", "invalid length of a UTF-8 sequence"},
      {"surrogate", "\xed\xa0\x80", "invalid Unicode character"},
      {"truncated sequence", "\xe2\x82", "invalid trailing UTF-8 octet"},
  };
  struct Place {
    std::string_view name;
    std::string_view before;
    std::string_view after;
  };
  const Place places[] = {
      {"key", "port: 1\nap", "i_key: k\n"},
      {"value", "port: 1\napi_key: k", "ey\n"},
      {"comment", "port: 1\n# the key", "\napi_key: k\n"},
  };
  std::vector<Hostile> cases;
  for (const Kind& kind : kinds) {
    for (const Place& place : places) {
      cases.push_back({std::string(kind.name) + " in a " + std::string(place.name),
                       text(std::string(place.before) + std::string(kind.bytes) + std::string(place.after)),
                       "parse config: yaml: " + std::string(kind.problem)});
    }
  }
  const std::string truncated = "parse config: yaml: incomplete UTF-8 octet sequence";
  cases.push_back({"truncated sequence at the end of a key", text("port: 1\napi\xe2\x82"), truncated});
  cases.push_back({"truncated sequence at the end of a value", text("port: 1\napi_key: k\xe2\x82"), truncated});
  cases.push_back({"truncated sequence at the end of a comment", text("port: 1\n# the key\xf0\x9f\x98"), truncated});
  cases.push_back({"bad byte in a later document far away",
                   text("port: 1\n---\n" + std::string(100000, '#') + "\nx: \x80\n"),
                   "parse config: yaml: invalid leading UTF-8 octet"});
  return cases;
}

void PrintTo(const Hostile& c, std::ostream* out) { *out << c.name; }

std::string caseName(std::string_view name) {
  std::string id;
  for (char ch : name) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return id;
}

std::string escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// "YYYY/MM/DD HH:MM:SS " and the message, which may span lines.
std::string logLine(const std::string& message) {
  return "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + escaped(message) + "\n";
}

// Runs the hub on what write puts into config.yaml and checks that it wrote
// its start line and exactly the one fatal line, exited with status 1 and
// stayed within the memory limit. Prints the time and the peak it took.
void expectFatal(std::string_view name, const Writer& write, const std::string& fatal) {
  WorkDirectory dir;
  write(dir.path() / "config.yaml");
  auto started = std::chrono::steady_clock::now();
  Finished run = runHub(dir.path());
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("[ figures  ] %s: %.3f s, peak %ld KiB\n", std::string(name).c_str(), took.count(),
              run.maxResidentKiB);
  EXPECT_EQ(run.exitStatus, 1) << "signal " << run.signal;
  EXPECT_TRUE(std::regex_match(run.standardError,
                               std::regex(logLine("Vantorel hub starting...") +
                                          logLine("Failed to load config: " + fatal))))
      << run.standardError.substr(0, 2000);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_GT(run.maxResidentKiB, 0);
  EXPECT_LT(run.maxResidentKiB, peakResidentLimitKiB);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantorel.db")) << "the database was opened";
}

class HostileConfig : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileConfig, EndsWithOneFatalLineInBoundedMemory) {
  const Hostile& c = GetParam();
  expectFatal(c.name, c.write, c.fatal);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileConfig, ::testing::ValuesIn(hostileCases),
                         [](const auto& info) { return caseName(info.param.name); });
INSTANTIATE_TEST_SUITE_P(BadUtf8, HostileConfig, ::testing::ValuesIn(badUtf8Cases()),
                         [](const auto& info) { return caseName(info.param.name); });

// The largest file that loads: distinct keys up to the limit, the last bytes
// a comment, so that its document is as big as a loadable one gets.
TEST(HostileConfig, FileOfExactlyTheLimitStartsTheService) {
  WorkDirectory dir;
  unsigned short port = freePort();
  std::filesystem::path file = dir.path() / "config.yaml";
  {
    std::ofstream out(file, std::ios::binary);
    std::string keys = "port: " + std::to_string(port) + "\n";
    for (std::size_t key = 0; keys.size() < mebibyte - 100; ++key) keys += "k" + std::to_string(key) + ": 1\n";
    keys += "#";
    keys.resize(mebibyte - 1, 'x');
    out << keys << "\n";
  }
  ASSERT_EQ(std::filesystem::file_size(file), mebibyte);

  auto started = std::chrono::steady_clock::now();
  RunningHub hub(dir.path());
  ASSERT_TRUE(hub.waitForError("Server listening on port " + std::to_string(port))) << hub.standardError();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  hub.signal(SIGTERM);
  std::optional<Finished> finished = hub.wait();
  ASSERT_TRUE(finished) << "still running after SIGTERM";
  std::printf("[ figures  ] 1 MiB of keys: listening after %.3f s, peak %ld KiB\n", took.count(),
              finished->maxResidentKiB);
  EXPECT_EQ(finished->exitStatus, 0);
  EXPECT_LT(finished->maxResidentKiB, peakResidentLimitKiB);
}

}  // namespace
}  // namespace vantorel::testing
