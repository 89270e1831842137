// The keep-alive rule on its facts alone: the connection stays open only
// when the request asked for it and no other fact stands against it.
#include "internal/httpd/keep_alive.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::httpd {
namespace {

TEST(KeepAliveTest, EveryFactAgainstItClosesTheConnection) {
  struct Case {
    std::string name;
    KeepAliveFacts facts;
    bool keptAlive;
  };
  const std::vector<Case> cases = {
      {"Asked", {.requested = true}, true},
      {"NotAsked", {.requested = false}, false},
      {"ConnectionRefuses", {.requested = true, .connectionAllows = false}, false},
      {"ResponseCloses", {.requested = true, .responseCloses = true}, false},
      {"BodyEndsWithClose", {.requested = true, .bodyEndsWithClose = true}, false},
      {"BodyReadFailed", {.requested = true, .bodyReadFailed = true}, false},
      {"EverythingAgainst",
       {.requested = false,
        .connectionAllows = false,
        .responseCloses = true,
        .bodyEndsWithClose = true,
        .bodyReadFailed = true},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(keepsAlive(c.facts), c.keptAlive) << c.name;
}

}  // namespace
}  // namespace vantorel::httpd
