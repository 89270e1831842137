// Start-up as an operator sees it: the process log on standard error and
// the exit status of the real binary.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/hub_process.hpp"
#include "tests/support/log_line_pattern.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::testing {
namespace {

// Each test gives the hub a missing, invalid or unreadable config.yaml in a fresh directory, lets
// runHub wait for the exit, and expects status 1 with the cause on standard error. The first two
// match the entire error output, so an additional line would fail them.
TEST(Startup, WithoutConfigFileWritesStartAndFatalLineThenExitsOne) {
  TemporaryDirectory dir;
  Finished run = runHub(dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(
      run.standardError,
      std::regex(logLinePattern("Vantorel hub starting\\.\\.\\.") +
                 logLinePattern(regexEscaped("Failed to load config: read config file: open config.yaml: "
                                             "no such file or directory")))))
      << run.standardError;
  EXPECT_EQ(run.standardOutput, "");
}

TEST(Startup, InvalidConfigListsEveryProblemInTheFatalRecord) {
  TemporaryDirectory dir;
  dir.write("config.yaml", "read_timeout: 15\nport: 9090\nidle_timeout: two minutes\n");
  Finished run = runHub(dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  // Both problems belong to one log record, with a single stamp before the first line. The longer
  // value is shown cut: "two minutes" becomes its first seven characters and three dots.
  EXPECT_TRUE(std::regex_match(
      run.standardError,
      std::regex(logLinePattern("Vantorel hub starting\\.\\.\\.") +
                 logLinePattern(regexEscaped("Failed to load config: parse config: yaml: unmarshal errors:\n"
                                             "  line 1: cannot unmarshal !!int `15` into Duration\n"
                                             "  line 3: cannot unmarshal !!str `two min...` into Duration")))))
      << run.standardError;
}

TEST(Startup, ConfigDirectoryIsAReadError) {
  TemporaryDirectory dir;
  // A directory can be opened for reading but not read, so the message names the read, unlike the
  // missing file, where the open fails.
  std::filesystem::create_directory(dir.path() / "config.yaml");
  Finished run = runHub(dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardError.find(
                " Failed to load config: read config file: read config.yaml: is a directory\n"),
            std::string::npos)
      << run.standardError;
}

}  // namespace
}  // namespace vantorel::testing
