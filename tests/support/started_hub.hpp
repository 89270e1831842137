// A hub started for one test: a fresh working directory whose config.yaml
// names a free port, the real binary running there, and whether it reached
// its listening line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/hub_process.hpp"
#include "tests/support/temporary_directory.hpp"

namespace vantorel::testing {

// Made by startedHub; held by pointer, since a running hub cannot move.
struct StartedHub {
  StartedHub(const std::function<std::string(unsigned short port)>& config, HubOptions options);
  StartedHub(const StartedHub&) = delete;
  StartedHub& operator=(const StartedHub&) = delete;

  TemporaryDirectory dir;
  unsigned short port;
  RunningHub hub;
  bool listening;  // the listening line came within the limit
};

// The text of a config.yaml for a hub on port: its port line, then rest.
std::string configFor(unsigned short port, std::string_view rest = {});

// Waits until hub has written the line it writes just before it listens on
// port; false after limit.
bool waitForListening(RunningHub& hub, unsigned short port,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// Starts the hub on a free port in a directory of its own, config.yaml
// holding configFor(port, rest), and waits for its listening line.
std::unique_ptr<StartedHub> startedHub(std::string_view rest = {}, HubOptions options = {});

// The same, config.yaml holding what config makes for the free port.
std::unique_ptr<StartedHub> startedHub(const std::function<std::string(unsigned short port)>& config,
                                       HubOptions options = {});

}  // namespace vantorel::testing
