/*
 * Feeds YAML text and files to parseConfig and loadConfig and checks either every field of the
 * resulting Config or the exact text of the error. Two tables drive the parsing tests: one row
 * type pairs a text with its changes from the defaults, the other with its full message. Further
 * tests build larger documents in code to reach the bounds on aliasing, nesting and listed
 * problems. The last group writes real files, since path errors, permissions and the size limit
 * exist only in loadConfig. Successful results are compared through describe(), which turns a
 * Config into text.
 */
#include "cmd/server/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/case_name.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Every field on one line each, so a failed comparison shows what differs.
std::string describe(const Config& c) {
  // A field added to Config must be added here as well, or the comparisons below pass whatever its
  // value. count() gives bare ticks, so the ns suffix is right only while Duration ticks in
  // nanoseconds: 15s then prints as 15000000000ns.
  return fmt::format(
      "db_path={}\napi_key={}\nport={}\nread_timeout={}ns\nwrite_timeout={}ns\nidle_timeout={}ns\n"
      "mqtt.broker={}\nmqtt.client_id={}\nplatform.type={}\nplatform.max_cameras={}\n",
      c.DBPath, c.APIKey, c.Port, c.ReadTimeout.count(), c.WriteTimeout.count(), c.IdleTimeout.count(),
      c.MQTT.Broker, c.MQTT.ClientID, c.Platform.Type, c.Platform.MaxCameras);
}

// What parseConfig returns for a document that sets nothing. The four texts are written out
// instead of taken from the constants in config.hpp, so a changed default fails here until both
// places agree. Fields not set here keep the initial values of Config: empty APIKey and
// Platform.Type, zero durations and zero MaxCameras.
Config defaults() {
  Config c;
  c.Port = "8080";
  c.DBPath = "vantorel.db";
  c.MQTT.Broker = "localhost:1883";
  c.MQTT.ClientID = "vantorel-hub";
  return c;
}

// One accepted document. The views own nothing, so what they point to has to outlive the test run;
// string literals do.
struct Loaded {
  std::string_view name;
  // A text with NUL bytes needs an explicit length, because a view made from a plain literal ends
  // at the first NUL. The UTF-16 rows therefore pass 16: a two-byte mark and seven characters of
  // two bytes each. Their final "5" is a separate literal, since "\05" in one piece would be read
  // as a single octal escape.
  std::string_view yaml;
  // An empty lambda claims that the text loads as the plain defaults. That covers null and empty
  // values too: `port: ~` and `port: ''` both leave Port empty, and fillDefault then puts 8080
  // there.
  std::function<void(Config&)> expect;  // changes from the defaults
};

// Rows that follow from each other are worth changing together. Port keeps the text as written, so
// 0x1F90 stays "0x1F90", while max_cameras is converted: 017 is octal, 1*8+7 = 15. An integer
// below the range saturates to INT64_MIN, yet one above it is an error in refusedCases. For
// merges, a key written directly wins wherever the merge stands, then the earlier mapping in the
// merge list. A merged value that loses is not decoded, so its mismatch goes unreported.
const Loaded loadedCases[] = {
    {"empty file", "", [](Config&) {}},
    {"only comments and blanks", "# settings\n\n   # none yet\n", [](Config&) {}},
    {"null document", "~\n", [](Config&) {}},
    {"empty explicit document", "---\n...\n", [](Config&) {}},
    {"every key",
     "db_path: data/hub.db\napi_key: s3cret\nport: 9090\nread_timeout: 15s\nwrite_timeout: 1m30s\n"
     "idle_timeout: 1.5h\nmqtt:\n  broker: mq:1884\n  client_id: rig-1\nplatform:\n  type: gopro\n"
     "  max_cameras: 4\n",
     [](Config& c) {
       // This row sets every field to something other than its default, so a key wired to the
       // wrong field in the loader's layout shows up as a difference.
       c.DBPath = "data/hub.db";
       c.APIKey = "s3cret";
       c.Port = "9090";
       c.ReadTimeout = 15s;
       // 1m30s is 60 + 30 = 90 seconds.
       c.WriteTimeout = 90s;
       // A fraction is allowed in a duration: 1.5h is 90 minutes.
       c.IdleTimeout = 90min;
       c.MQTT.Broker = "mq:1884";
       c.MQTT.ClientID = "rig-1";
       c.Platform.Type = "gopro";
       c.Platform.MaxCameras = 4;
     }},
    {"flow mapping at the top", "{port: 9090, api_key: k}", [](Config& c) { c.Port = "9090"; c.APIKey = "k"; }},
    {"plain number port", "port: 9090", [](Config& c) { c.Port = "9090"; }},
    {"quoted port", "port: \"9090\"", [](Config& c) { c.Port = "9090"; }},
    {"hexadecimal port keeps its text", "port: 0x1F90", [](Config& c) { c.Port = "0x1F90"; }},
    {"leading zero port keeps its text", "port: 08080", [](Config& c) { c.Port = "08080"; }},
    {"float port keeps its text", "port: 80.80", [](Config& c) { c.Port = "80.80"; }},
    {"service name port", "port: http-alt", [](Config& c) { c.Port = "http-alt"; }},
    {"port with nothing after the colon", "port:\n", [](Config&) {}},
    {"port as tilde", "port: ~", [](Config&) {}},
    {"port as empty quoted text", "port: ''", [](Config&) {}},
    {"port as null tag", "port: !!null", [](Config&) {}},
    {"empty quoted db_path", "db_path: \"\"", [](Config&) {}},
    {"null mqtt group", "mqtt: null", [](Config&) {}},
    {"empty mqtt group", "mqtt:\n", [](Config&) {}},
    {"empty quoted broker keeps client_id", "mqtt:\n  broker: \"\"\n  client_id: cam-7\n",
     [](Config& c) { c.MQTT.ClientID = "cam-7"; }},
    {"empty quoted api_key stays empty", "api_key: \"\"", [](Config&) {}},
    {"api_key as block text", "api_key: |\n  line one\n  line two\n",
     [](Config& c) { c.APIKey = "line one\nline two\n"; }},
    {"api_key as folded text", "api_key: >-\n  a\n  b\n", [](Config& c) { c.APIKey = "a b"; }},
    {"api_key from binary", "api_key: !!binary c2VjcmV0", [](Config& c) { c.APIKey = "secret"; }},
    {"boolean text as written", "api_key: True", [](Config& c) { c.APIKey = "True"; }},
    {"yes and no are text", "api_key: yes\nplatform: {type: off}",
     [](Config& c) { c.APIKey = "yes"; c.Platform.Type = "off"; }},
    {"date text as written", "api_key: 2024-03-09", [](Config& c) { c.APIKey = "2024-03-09"; }},
    {"read_timeout 15s", "read_timeout: 15s", [](Config& c) { c.ReadTimeout = 15s; }},
    {"read_timeout 1m30s", "read_timeout: 1m30s", [](Config& c) { c.ReadTimeout = 90s; }},
    {"read_timeout quoted zero", "read_timeout: \"0\"", [](Config& c) { c.ReadTimeout = 0s; }},
    {"read_timeout with nothing after the colon", "read_timeout:", [](Config&) {}},
    {"negative write_timeout", "write_timeout: -2s", [](Config& c) { c.WriteTimeout = -2s; }},
    {"micro sign duration", "idle_timeout: 250\xc2\xb5s", [](Config& c) { c.IdleTimeout = 250us; }},
    {"duration with a tag of the file's own", "idle_timeout: !t 3s", [](Config& c) { c.IdleTimeout = 3s; }},
    {"str tag on a duration", "idle_timeout: !!str 3s", [](Config& c) { c.IdleTimeout = 3s; }},
    {"max_cameras float truncated", "platform: {max_cameras: 4.9}", [](Config& c) { c.Platform.MaxCameras = 4; }},
    {"max_cameras negative float truncated toward zero", "platform: {max_cameras: -4.9}",
     [](Config& c) { c.Platform.MaxCameras = -4; }},
    {"max_cameras exponent", "platform: {max_cameras: 1e3}", [](Config& c) { c.Platform.MaxCameras = 1000; }},
    {"max_cameras hexadecimal", "platform: {max_cameras: 0x10}", [](Config& c) { c.Platform.MaxCameras = 16; }},
    {"max_cameras octal", "platform: {max_cameras: 0o17}", [](Config& c) { c.Platform.MaxCameras = 15; }},
    {"max_cameras bare leading zero is octal", "platform: {max_cameras: 017}",
     [](Config& c) { c.Platform.MaxCameras = 15; }},
    {"max_cameras binary", "platform: {max_cameras: 0b101}", [](Config& c) { c.Platform.MaxCameras = 5; }},
    {"max_cameras underscores", "platform: {max_cameras: 1_000}", [](Config& c) { c.Platform.MaxCameras = 1000; }},
    {"max_cameras largest", "platform: {max_cameras: 9223372036854775807}",
     [](Config& c) { c.Platform.MaxCameras = INT64_MAX; }},
    {"max_cameras below the range saturates", "platform: {max_cameras: -99999999999999999999}",
     [](Config& c) { c.Platform.MaxCameras = INT64_MIN; }},
    {"max_cameras negative infinity saturates", "platform: {max_cameras: -.inf}",
     [](Config& c) { c.Platform.MaxCameras = INT64_MIN; }},
    {"max_cameras int tag on quoted text", "platform: {max_cameras: !!int \"7\"}",
     [](Config& c) { c.Platform.MaxCameras = 7; }},
    {"wrong letter case is ignored", "Port: 9000\nDB_PATH: x\ndbPath: y\n", [](Config&) {}},
    {"quoted key matches", "\"port\": 9091", [](Config& c) { c.Port = "9091"; }},
    {"unknown keys are not examined",
     "extra: {a: 1, a: 2}\nport: 9090\nother: [1, {b: !!int x}]\nlevel: {read_timeout: 15}\n",
     [](Config& c) { c.Port = "9090"; }},
    {"unknown key inside groups", "mqtt: {qos: [1], broker: b:1}\nplatform: {model: {x: 1}}",
     [](Config& c) { c.MQTT.Broker = "b:1"; }},
    {"null key skipped", "~: 5\nport: 9090", [](Config& c) { c.Port = "9090"; }},
    {"complex key skipped", "? [port]\n: 5\nport: 9090", [](Config& c) { c.Port = "9090"; }},
    {"second document ignored", "port: 1\n---\nport: 2\n", [](Config& c) { c.Port = "1"; }},
    {"broken second document ignored", "port: 1\n--- [\n", [](Config& c) { c.Port = "1"; }},
    {"utf-8 byte-order mark", "\xef\xbb\xbfport: 7", [](Config& c) { c.Port = "7"; }},
    {"utf-16le with byte-order mark", std::string_view("\xff\xfep\0o\0r\0t\0:\0 \0" "5\0", 16),
     [](Config& c) { c.Port = "5"; }},
    {"utf-16be with byte-order mark", std::string_view("\xfe\xff\0p\0o\0r\0t\0:\0 \0" "5", 16),
     [](Config& c) { c.Port = "5"; }},
    {"anchor and alias", "defaults: &d 9090\nport: *d", [](Config& c) { c.Port = "9090"; }},
    {"anchor redefined: the latest counts", "a: &p 1\nb: &p 2\nport: *p", [](Config& c) { c.Port = "2"; }},
    {"alias to a group", "base: &m {broker: x:1}\nmqtt: *m", [](Config& c) { c.MQTT.Broker = "x:1"; }},
    {"merge supplies keys", "base: &b {port: 1, api_key: k}\n<<: *b\n",
     [](Config& c) { c.Port = "1"; c.APIKey = "k"; }},
    {"direct key wins over a merge before it", "base: &b {port: 1, api_key: k}\n<<: *b\nport: 2\n",
     [](Config& c) { c.Port = "2"; c.APIKey = "k"; }},
    {"direct key wins over a merge after it", "base: &b {port: 1}\nport: 2\n<<: *b\n",
     [](Config& c) { c.Port = "2"; }},
    {"earlier merged mapping wins", "a: &a {port: 1}\nb: &b {port: 2, api_key: k}\n<<: [*a, *b]\n",
     [](Config& c) { c.Port = "1"; c.APIKey = "k"; }},
    {"inline merged mapping", "<<: {port: 3}", [](Config& c) { c.Port = "3"; }},
    {"merged mapping merges in turn", "a: &a {port: 1, api_key: a}\nb: &b {<<: *a, port: 2}\n<<: *b\n",
     [](Config& c) { c.Port = "2"; c.APIKey = "a"; }},
    {"merge inside a group", "m: &m {client_id: c}\nmqtt: {<<: *m, broker: b:2}",
     [](Config& c) { c.MQTT.ClientID = "c"; c.MQTT.Broker = "b:2"; }},
    {"merged value that would mismatch is not used when overridden", "b: &b {read_timeout: 15}\n<<: *b\nread_timeout: 2s\n",
     [](Config& c) { c.ReadTimeout = 2s; }},
    {"quoted merge key is an ordinary key", "\"<<\": {port: 3}", [](Config&) {}},
    {"merge tag", "!!merge <<: {port: 4}", [](Config& c) { c.Port = "4"; }},
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same namespace as
// Loaded. Without it, a failure would show the parameter as raw bytes instead of the row's name.
void PrintTo(const Loaded& c, std::ostream* out) { *out << c.name; }

class LoadedConfig : public ::testing::TestWithParam<Loaded> {};

// Applies the row's changes to a fresh set of defaults and compares all fields, so a text that
// also disturbs a field it does not mention fails too.
TEST_P(LoadedConfig, MatchesExpectedFields) {
  const Loaded& c = GetParam();
  auto config = parseConfig(c.yaml);
  // Has to be an ASSERT: the test must stop here on an error, because *config below is undefined
  // when there is no value.
  ASSERT_TRUE(config) << config.error().text();
  Config expected = defaults();
  c.expect(expected);
  // Config has no equality operator, so the two are compared as text.
  EXPECT_EQ(describe(*config), describe(expected));
}

using testing::caseName;

// The third argument makes each row's name part of the test's name. GoogleTest requires these to
// be unique within the suite and free of spaces and punctuation, so two rows must not have names
// that caseName turns into the same text.
INSTANTIATE_TEST_SUITE_P(Cases, LoadedConfig, ::testing::ValuesIn(loadedCases),
                         [](const auto& info) { return caseName(info.param.name); });

// One rejected document with the complete message expected for it, including the "parse config: "
// prefix that parseConfig wraps around the decoder's error.
struct Refused {
  std::string_view name;
  std::string_view yaml;
  std::string_view error;
};

// libyaml's reader reads ahead in blocks of some KiB: bytes this far from
// the first document are not read when it is parsed.
const std::string badByteInALaterDocument = "port: 1\n---\n" + std::string(20000, '#') + "\n\xc0\xaf\n";
// ED A0 80 is the UTF-8 pattern for the surrogate U+D800, which is not a character. It stands in a
// comment after the end marker, so an error here shows that encoding is checked over the whole
// input and not just the parsed document. Both strings must be defined above refusedCases: its
// rows keep views into them, and objects in one source file are initialised in order of
// definition.
const std::string badByteAfterTheDocument = "port: 1\n...\n" + std::string(20000, '#') + "\n# \xed\xa0\x80\n";

const Refused refusedCases[] = {
    {"plain integer duration", "read_timeout: 15",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `15` into Duration"},
    {"plain zero duration", "port: 1\nread_timeout: 0",
     "parse config: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `0` into Duration"},
    {"empty quoted duration", "read_timeout: \"\"",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into Duration"},
    {"long value cut to seven bytes", "idle_timeout: two minutes",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `two min...` into Duration"},
    {"ten-byte value shown whole", "idle_timeout: abcdefghij",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefghij` into Duration"},
    {"boolean duration", "write_timeout: true",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into Duration"},
    {"float duration", "write_timeout: 1.5",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into Duration"},
    {"date duration", "write_timeout: 2024-03-09",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2024-03-09` into Duration"},
    {"string tag on a number duration", "write_timeout: !!str 15",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `15` into Duration"},
    {"tag of the file's own shown", "write_timeout: !t 15",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !t `15` into Duration"},
    {"quoted integer", "platform:\n  max_cameras: \"4\"",
     "parse config: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `4` into int"},
    {"integer above the range", "platform: {max_cameras: 9223372036854775808}",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int"},
    {"float above the range", "platform: {max_cameras: 1e19}",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e19` into int"},
    {"infinity", "platform: {max_cameras: .inf}",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.inf` into int"},
    {"not a number", "platform: {max_cameras: .NaN}",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.NaN` into int"},
    {"boolean integer", "platform: {max_cameras: FALSE}",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `FALSE` into int"},
    {"mapping for a text", "port:\n  number: 1",
     "parse config: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string"},
    {"sequence for a text", "port: [1]",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
    {"scalar for a group", "mqtt: 5",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into Config.MQTT"},
    {"sequence for a group", "platform: [a]",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into Config.Platform"},
    {"plain word at the top", "hello",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into Config"},
    {"sequence at the top", "- port: 1\n",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into Config"},
    {"alias value shows its node's line", "x: &x [1]\n\nport: *x",
     "parse config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
    {"two mismatches in file order",
     "read_timeout: 15\nport: 9090\nplatform:\n  max_cameras: many\nwrite_timeout: 3\n",
     "parse config: yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!int `15` into Duration\n"
     "  line 4: cannot unmarshal !!str `many` into int\n"
     "  line 5: cannot unmarshal !!int `3` into Duration"},
    {"duplicate key", "port: 1\nread_timeout: 15\nport: 2\n",
     "parse config: yaml: unmarshal errors:\n  line 3: mapping key \"port\" already defined at line 1"},
    {"duplicate key quoted and plain", "port: 1\n'port': 2\n",
     "parse config: yaml: unmarshal errors:\n  line 2: mapping key \"port\" already defined at line 1"},
    {"key written three times",
     "port: 1\nport: 2\nport: 3\n",
     "parse config: yaml: unmarshal errors:\n"
     "  line 2: mapping key \"port\" already defined at line 1\n"
     "  line 3: mapping key \"port\" already defined at line 1\n"
     "  line 3: mapping key \"port\" already defined at line 2"},
    {"duplicate unknown keys at the top count too", "x: 1\nx: 2\n",
     "parse config: yaml: unmarshal errors:\n  line 2: mapping key \"x\" already defined at line 1"},
    {"duplicate key escaped", "\"a\\tb\": 1\n\"a\\tb\": 2\n",
     "parse config: yaml: unmarshal errors:\n  line 2: mapping key \"a\\tb\" already defined at line 1"},
    {"duplicate in a group, others still decoded",
     "mqtt:\n  broker: a\n  broker: b\n  client_id: 7\nread_timeout: 1\n",
     "parse config: yaml: unmarshal errors:\n"
     "  line 3: mapping key \"broker\" already defined at line 2\n"
     "  line 5: cannot unmarshal !!int `1` into Duration"},
    {"duplicates of a mapping merged twice are reported once", "d: &d {port: 1, port: 2}\n<<: [*d, *d]\n",
     "parse config: yaml: unmarshal errors:\n  line 1: mapping key \"port\" already defined at line 1"},
    {"unclosed flow sequence", "port: [8080\n",
     "parse config: yaml: line 2: did not find expected ',' or ']'"},
    {"tab as indentation", "mqtt:\n\tbroker: x\n",
     "parse config: yaml: line 2: found character that cannot start any token"},
    {"syntax error hides mismatches", "read_timeout: 15\nport: [8080\n",
     "parse config: yaml: line 3: did not find expected ',' or ']'"},
    {"mapping value in a scalar", "port: a: b\n",
     "parse config: yaml: line 1: mapping values are not allowed in this context"},
    {"missing colon", "port: 1\nbroker\nx: 2\n",
     "parse config: yaml: line 3: could not find expected ':'"},
    {"invalid utf-8", "port: \xff\n", "parse config: yaml: invalid leading UTF-8 octet"},
    {"invalid utf-8 in a later document, far from the first",
     badByteInALaterDocument,
     "parse config: yaml: invalid length of a UTF-8 sequence"},
    {"invalid utf-8 after the end of the document, far from it",
     badByteAfterTheDocument,
     "parse config: yaml: invalid Unicode character"},
    {"invalid utf-8 after a syntax error", "port: [\n# \x80\n",
     "parse config: yaml: invalid leading UTF-8 octet"},
    {"utf-16 without byte-order mark", std::string_view("p\0o\0r\0t\0", 8),
     "parse config: yaml: control characters are not allowed: UTF-16 text must begin with a byte-order mark"},
    {"unknown anchor", "port: *nowhere", "parse config: yaml: unknown anchor 'nowhere' referenced"},
    {"anchor defined after its alias", "port: *p\nx: &p 1\n", "parse config: yaml: unknown anchor 'p' referenced"},
    {"anchor value contains itself", "<<: &a {<<: *a}", "parse config: yaml: anchor 'a' value contains itself"},
    {"merge of a scalar", "<<: 5", "parse config: yaml: map merge requires map or sequence of maps as the value"},
    {"merge of a sequence of scalars", "<<: [{port: 1}, 2]",
     "parse config: yaml: map merge requires map or sequence of maps as the value"},
    {"merge of an alias to a sequence", "s: &s [{port: 1}]\n<<: *s",
     "parse config: yaml: map merge requires map or sequence of maps as the value"},
    {"merge error ends decoding alone", "read_timeout: 15\n<<: x\n",
     "parse config: yaml: map merge requires map or sequence of maps as the value"},
    {"tag that does not fit", "port: !!int abc", "parse config: yaml: cannot decode !!str `abc` as a !!int"},
    {"float tag on text", "platform: {max_cameras: !!float 4x}",
     "parse config: yaml: cannot decode !!str `4x` as a !!float"},
    {"bool tag on a number", "api_key: !!bool 1", "parse config: yaml: cannot decode !!int `1` as a !!bool"},
    {"tag that does not fit a key", "!!int port: 1", "parse config: yaml: cannot decode !!str `port` as a !!int"},
    {"invalid base64", "api_key: !!binary c2Vj*mV0",
     "parse config: yaml: !!binary value contains invalid base64 data"},
};

void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

class RefusedConfig : public ::testing::TestWithParam<Refused> {};

// Compares the whole text, so any change of wording, line number or order of problems in the
// decoder has to be matched in the table.
TEST_P(RefusedConfig, FailsWithExactText) {
  const Refused& c = GetParam();
  auto config = parseConfig(c.yaml);
  // The streamed part is evaluated only when the assertion fails, which is when config does hold a
  // value, so the dereference is valid there.
  ASSERT_FALSE(config) << describe(*config);
  EXPECT_EQ(config.error().text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedConfig, ::testing::ValuesIn(refusedCases),
                         [](const auto& info) { return caseName(info.param.name); });

// Each level merges the one below twice: a few lines ask for 2^40 merges.
TEST(ConfigAliasing, MergeBombIsRefusedQuickly) {
  // The mapping at the bottom is ordinary; the cost comes from the levels built on it. l1 asks for
  // l0 twice, l2 for l1 twice and so for l0 four times, and l40 for l0 2^40 times, about 1.1 *
  // 10^12.
  std::string yaml = "l0: &l0 {port: 1}\n";
  for (int level = 1; level <= 40; ++level) {
    // Doubled braces are how fmt writes a literal one. For level 1 the line reads `l1: &l1 {<<:
    // [*l0, *l0]}`.
    yaml += fmt::format("l{0}: &l{0} {{<<: [*l{1}, *l{1}]}}\n", level, level - 1);
  }
  // This merge at the top level sets the expansion off. The keys l0 to l40 are unknown to the
  // loader, which does not look into their values, so without this line nothing would ask for the
  // merges.
  yaml += "<<: *l40\n";
  auto config = parseConfig(yaml);
  ASSERT_FALSE(config);
  // No time is measured here: a decoder that tried to carry out all the merges would show as a run
  // that does not end.
  EXPECT_EQ(config.error().text(), "parse config: yaml: document contains excessive aliasing");
}

// The counterpart of the merge bomb: the text holds 204 aliases, but they expand to very little,
// so a guard that merely counted aliases with a low limit would fail here.
TEST(ConfigAliasing, ManyLegitimateAliasesAreFine) {
  std::string yaml = "base: &b {client_id: c}\nm: &m {<<: *b}\n";
  // The number keeps the keys distinct. Repeated keys at the top are an error even when the loader
  // does not know them.
  for (int i = 0; i < 200; ++i) yaml += fmt::format("unused{}: *m\n", i);
  // Merging m twice is allowed, and client_id arrives through m's own merge of b as well as from b
  // directly.
  yaml += "mqtt: {<<: [*m, *b, *m]}\n";
  auto config = parseConfig(yaml);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->MQTT.ClientID, "c");
}

// The nesting is a hundred times the allowed depth and balanced, so depth is the sole reason to
// refuse it. It sits under an unknown key, which shows that the limit holds while parsing, before
// keys are matched to fields. Recursion without such a bound could use up the stack.
TEST(ConfigLimits, DeepNestingIsRefusedWithoutCrashing) {
  std::string yaml = "x: " + std::string(100000, '[') + std::string(100000, ']');
  auto config = parseConfig(yaml);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "parse config: yaml: line 1: exceeded max depth of 1000");
}

// Pairs grow with the square of the number of keys, n*(n-1)/2, so a text of 18000 bytes could
// otherwise produce an error of almost two million lines.
TEST(ConfigLimits, DuplicateFloodListsABoundedNumberOfProblems) {
  std::string yaml;
  for (int i = 0; i < 2000; ++i) yaml += "port: 1\n";
  auto config = parseConfig(yaml);
  ASSERT_FALSE(config);
  const std::string& text = config.error().text();
  // Checks the start and the end alone: the first entries show the order, the last line shows that
  // the remainder is counted and not dropped silently.
  EXPECT_TRUE(text.starts_with("parse config: yaml: unmarshal errors:\n"
                               "  line 2: mapping key \"port\" already defined at line 1\n"
                               "  line 3: mapping key \"port\" already defined at line 1\n"));
  // 2000 keys make 1999000 pairs: the first 1000 are listed, the rest counted.
  EXPECT_TRUE(text.ends_with("\n  ... and 1998000 more")) << text.substr(text.size() - 200);
}

TEST(LoadConfig, ReadsTheFileAtPath) {
  testing::TemporaryDirectory dir;
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before loadConfig opens it.
  std::ofstream(dir.path() / "config.yaml") << "port: 9191\nmqtt:\n  client_id: rig\n";
  auto config = loadConfig((dir.path() / "config.yaml").string());
  ASSERT_TRUE(config) << config.error().text();
  Config expected = defaults();
  expected.Port = "9191";
  expected.MQTT.ClientID = "rig";
  EXPECT_EQ(describe(*config), describe(expected));
}

// The example that the package installs and scripts/start.sh copies must load
// as it stands, with its time-outs set and no API key.
TEST(LoadConfig, ShippedExampleLoads) {
  // The macro has to expand to the example file's path as a string. Changing a setting in that
  // file means changing the expectations below.
  auto config = loadConfig(VANTOREL_EXAMPLE_CONFIG);
  ASSERT_TRUE(config) << config.error().text();
  // Starting from the defaults means the example may either leave a setting out or spell out its
  // default value; this comparison cannot tell the two apart.
  Config expected = defaults();
  expected.ReadTimeout = 15s;
  expected.WriteTimeout = 15s;
  expected.IdleTimeout = 60s;
  EXPECT_EQ(describe(*config), describe(expected));
}

TEST(LoadConfig, ReadFailuresNameOperationPathAndReason) {
  testing::TemporaryDirectory dir;
  std::string missing = (dir.path() / "config.yaml").string();
  auto config = loadConfig(missing);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "read config file: open " + missing + ": no such file or directory");

  // On Linux a directory can be opened read-only, and it is the later read that fails with EISDIR.
  // This reaches the second error path of readFile, so the message says "read" where the missing
  // file's says "open".
  std::filesystem::create_directory(dir.path() / "dir.yaml");
  std::string directory = (dir.path() / "dir.yaml").string();
  config = loadConfig(directory);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "read config file: read " + directory + ": is a directory");
}

TEST(LoadConfig, UnreadableFileIsPermissionDenied) {
  testing::TemporaryDirectory dir;
  // Lets the unprivileged user below pass through the directory. Were it closed to that user, open
  // would fail with the same words because of the directory, and the test would pass without the
  // file's mode mattering.
  chmod(dir.path().c_str(), 0755);
  std::string path = (dir.path() / "config.yaml").string();
  std::ofstream(path) << "port: 1\n";
  // Must come after the write, which needs the permission that this takes away.
  chmod(path.c_str(), 0);
  const std::string expected = "read config file: open " + path + ": permission denied";
  // Permissions do not bind root, so the load runs as an unprivileged user.
  auto loadAsNobody = [&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // When the tests do not run as root, the condition stops at geteuid and the load runs as the
    // current user. Status 2 separates a failed switch from a wrong result, which is 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto config = loadConfig(path);
    // _exit leaves without unwinding or running exit handlers, so the child does not destroy the
    // temporary directory object, which the parent still uses.
    _exit(!config && config.error().text() == expected ? 0 : 1);
  };
  // EXPECT_EXIT runs the call in a child process, so the change of user, which cannot be undone,
  // does not reach the tests that follow. The empty pattern accepts whatever is written to
  // standard error.
  EXPECT_EXIT(loadAsNobody(), ::testing::ExitedWithCode(0), "");
}

// A valid configuration of size bytes: a port, then a comment that pads it.
std::string configOfSize(std::size_t size) {
  std::string text = "port: 9292\n#";
  // The start is 12 bytes long and the newline adds one, so size must be at least 13; a smaller
  // one would cut into the text. For 1048576 the text grows to 1048575 bytes here and reaches the
  // full size with the newline.
  text.resize(size - 1, 'x');
  return text + "\n";
}

TEST(LoadConfig, FileOfExactlyTheLimitLoadsOneByteMoreIsRefused) {
  testing::TemporaryDirectory dir;
  std::string path = (dir.path() / "config.yaml").string();
  // At exactly the limit, readFile still asks for one byte more (1048576 + 1 - 1048576 = 1) and
  // gets end of file, so the text is accepted.
  std::ofstream(path) << configOfSize(maxConfigBytes);
  auto config = loadConfig(path);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->Port, "9292");

  // Opening the stream truncates the earlier file, so this replaces it rather than adding to it.
  // With 1048577 bytes, the size from fstat already exceeds the limit and nothing is read.
  std::ofstream(path) << configOfSize(maxConfigBytes + 1);
  config = loadConfig(path);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "read config file: read " + path + ": file too large (limit 1048576 bytes)");
}

// A file whose size tells nothing: the limit holds on what is read.
TEST(LoadConfig, EndlessFileIsRefusedAtTheLimit) {
  testing::TemporaryDirectory dir;
  std::string path = (dir.path() / "config.yaml").string();
  // The device reports size 0, so the check on fstat's size does not apply and the read loop has
  // to stop by its own count. With full reads, 16 blocks of 65536 bytes make 1048576, and the
  // single byte asked for next takes the text over the limit.
  std::filesystem::create_symlink("/dev/zero", path);
  auto config = loadConfig(path);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "read config file: read " + path + ": file too large (limit 1048576 bytes)");
}

// A file that was read but does not parse gets the "parse config: " prefix without "read config
// file: ", since loadConfig returns parseConfig's result unchanged.
TEST(LoadConfig, ParseErrorsAreWrapped) {
  testing::TemporaryDirectory dir;
  std::ofstream(dir.path() / "config.yaml") << "port: [\n";
  auto config = loadConfig((dir.path() / "config.yaml").string());
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().text().starts_with("parse config: yaml: line ")) << config.error().text();
  // The wrapped error stays reachable as the cause, with its own text and without the prefix. This
  // must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(config.error().cause(), nullptr);
  EXPECT_TRUE(config.error().cause()->text().starts_with("yaml: "));
}

}  // namespace
}  // namespace vantorel
