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

#include "tests/support/case_name.hpp"
#include "tests/support/hub_process.hpp"
#include "tests/support/log_line_pattern.hpp"
#include "tests/support/started_hub.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// Far above what the hub takes for a refused configuration, or for the
// largest one that loads (about 30 MiB, 100 MiB under AddressSanitizer,
// whose shadow memory, red zones and quarantine of freed blocks inflate
// what stays resident), and far below what a loader that builds the
// document of a 50 MiB file takes (1 GiB and more for millions of keys,
// 170 MiB for one long scalar).
#ifdef __SANITIZE_ADDRESS__
constexpr long peakResidentLimitKiB = 256 * 1024;
#else
constexpr long peakResidentLimitKiB = 128 * 1024;
#endif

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

// Writes "port: 0" and then mappings of a thousand keys each up to size
// bytes, a chunk at a time: a document of millions of keys and no two the
// same in one mapping.
void writeKeys(const std::filesystem::path& file, std::size_t size) {
  std::ofstream out(file, std::ios::binary);
  out << "port: 0\n";
  std::string keys;
  for (int key = 0; key < 1000; ++key) keys += "  k" + std::to_string(key) + ": 1\n";
  for (std::size_t written = 0, group = 0; written < size; written += keys.size()) {
    out << "g" << group++ << ":\n" << keys;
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

// A mapping of 20 000 keys merged again and again, until the alias budget
// runs out: the decoder's work grows with the merges, not with the file.
std::string wideMerges() {
  std::string yaml = "w: &w {";
  for (int i = 0; i < 20000; ++i) yaml += "k" + std::to_string(i) + ": 1, ";
  yaml += "port: 1}\n<<: [*w";
  for (int i = 1; i < 40; ++i) yaml += ", *w";
  return yaml + "]\n";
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

// The text in UTF-8, or in UTF-16 of either byte order after its
// byte-order mark, or without the mark.
enum class Encoding { Utf8, Utf16LE, Utf16BE, Utf16LEWithoutMark, Utf16BEWithoutMark };

std::string encode(std::u32string_view text, Encoding encoding) {
  std::string out;
  if (encoding == Encoding::Utf8) {
    for (char32_t c : text) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  bool bigEndian = encoding == Encoding::Utf16BE || encoding == Encoding::Utf16BEWithoutMark;
  auto unit = [&](char32_t u) {
    char high = static_cast<char>(u >> 8);
    char low = static_cast<char>(u & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  };
  if (encoding == Encoding::Utf16LE || encoding == Encoding::Utf16BE) unit(0xFEFF);
  for (char32_t c : text) {
    if (c < 0x10000) {
      unit(c);
    } else {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string encode(std::string_view ascii, Encoding encoding) {
  return encode(std::u32string(ascii.begin(), ascii.end()), encoding);
}

const std::string utf16WithoutMark =
    "parse config: yaml: control characters are not allowed: UTF-16 text must begin with a byte-order mark";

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
    {"merges of a wide mapping", text(wideMerges()), "parse config: yaml: document contains excessive aliasing"},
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
    {"utf-16le without byte-order mark", text(encode("port: 1\n", Encoding::Utf16LEWithoutMark)),
     utf16WithoutMark},
    {"utf-16be without byte-order mark", text(encode("port: 1\n", Encoding::Utf16BEWithoutMark)),
     utf16WithoutMark},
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

// Runs the hub on what write puts into config.yaml and checks that it wrote
// its start line and exactly the one fatal line, exited with status 1 and
// stayed within the memory limit. Prints the time and the peak it took.
void expectFatal(std::string_view name, const Writer& write, const std::string& fatal) {
  TemporaryDirectory dir;
  write(dir.path() / "config.yaml");
  auto started = std::chrono::steady_clock::now();
  Finished run = runHub(dir.path());
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("[ figures  ] %s: %.3f s, peak %ld KiB\n", std::string(name).c_str(), took.count(),
              run.maxResidentKiB);
  EXPECT_EQ(run.exitStatus, 1) << "signal " << run.signal;
  EXPECT_TRUE(std::regex_match(run.standardError,
                               std::regex(literalLogLinePattern("Vantorel hub starting...") +
                                          literalLogLinePattern("Failed to load config: " + fatal))))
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

// A configuration in UTF-16 reads as its UTF-8 twin: the same fatal line,
// with the same line numbers and the value shown in UTF-8.
TEST(HostileConfig, Utf16WithByteOrderMarkFailsLikeItsUtf8Twin) {
  const std::u32string yaml = U"# r\u00e9glages\nread_timeout: 15\nidle_timeout: \u00fcnf Minuten\n";
  const std::string fatal = encode(
      U"parse config: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `15` into Duration\n"
      U"  line 3: cannot unmarshal !!str `\u00fcnf Mi...` into Duration",
      Encoding::Utf8);
  for (Encoding encoding : {Encoding::Utf8, Encoding::Utf16LE, Encoding::Utf16BE}) {
    SCOPED_TRACE(static_cast<int>(encoding));
    expectFatal("utf-16 twin of a refused configuration", text(encode(yaml, encoding)), fatal);
  }
}

// ... and a valid one starts the service with the same lines, its API key
// held in UTF-8 and compared with the bytes a client sends.
TEST(HostileConfig, Utf16WithByteOrderMarkStartsLikeItsUtf8Twin) {
  const std::u32string key = U"cl\u00e9-\u2603-\U0001F600";
  for (Encoding encoding : {Encoding::Utf8, Encoding::Utf16LE, Encoding::Utf16BE}) {
    SCOPED_TRACE(static_cast<int>(encoding));
    auto started = startedHub([&](unsigned short port) {
      std::string portText = std::to_string(port);
      std::u32string yaml = U"# r\u00e9glages\nport: " + std::u32string(portText.begin(), portText.end()) +
                            U"\napi_key: \"" + key + U"\"\ndb_path: hub.db\n";
      return encode(yaml, encoding);
    });
    auto& [dir, port, hub, listening] = *started;
    std::string portText = std::to_string(port);
    ASSERT_TRUE(listening) << hub.standardError();
    std::string admitted;
    for (int attempt = 0; attempt < 200 && admitted.empty(); ++attempt) {
      Connection client(port);
      if (client.connected() &&
          client.send("GET /api/v1/x HTTP/1.1\r\nHost: hub\r\nX-API-Key: " + encode(key, Encoding::Utf8) +
                      "\r\nConnection: close\r\n\r\n")) {
        admitted = client.readUntilClosed(2s).bytes;
      }
      if (admitted.empty()) std::this_thread::sleep_for(10ms);
    }
    Connection other(port);
    ASSERT_TRUE(other.connected() && other.send("GET /api/v1/x HTTP/1.1\r\nHost: hub\r\nX-API-Key: cl\xc3\xa9\r\n"
                           "Connection: close\r\n\r\n"));
    std::string refused = other.readUntilClosed(2s).bytes;
    EXPECT_TRUE(admitted.starts_with("HTTP/1.1 404 ")) << admitted;
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;

    hub.signal(SIGTERM);
    std::optional<Finished> finished = hub.wait();
    ASSERT_TRUE(finished) << "still running after SIGTERM";
    EXPECT_EQ(finished->exitStatus, 0);
    EXPECT_EQ(logMessages(finished->standardError),
              (std::vector<std::string>{"Vantorel hub starting...", "Running migrations for hub.db...",
                                        "Migrations complete", "Database open: hub.db",
                                        "Server listening on port " + portText, "Shutting down server..."}));
  }
}

// The largest file that loads: distinct keys up to the limit, the last bytes
// a comment, so that its document is as big as a loadable one gets.
TEST(HostileConfig, FileOfExactlyTheLimitStartsTheService) {
  TemporaryDirectory dir;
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
  ASSERT_TRUE(waitForListening(hub, port)) << hub.standardError();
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
