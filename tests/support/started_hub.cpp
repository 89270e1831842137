/*
 * Both startedHub forms end in the StartedHub constructor, which blocks until the listening line
 * comes or the limit passes. A hub that misses it is still returned, with listening false.
 */
#include "tests/support/started_hub.hpp"

namespace vantorel::testing {

namespace {

// Writes config.yaml before the hub member starts in the directory.
const std::filesystem::path& configured(TemporaryDirectory& dir, const std::string& config) {
  dir.write("config.yaml", config);
  return dir.path();
}

}  // namespace

// Members initialise in declaration order: the port must exist before the config text, and
// config.yaml before the hub. Destruction runs in reverse, so the hub goes before its directory.
StartedHub::StartedHub(const std::function<std::string(unsigned short port)>& config, HubOptions options)
    : port(freePort()), hub(configured(dir, config(port)), std::move(options)), listening(waitForListening(hub, port)) {}

std::string configFor(unsigned short port, std::string_view rest) {
  return "port: " + std::to_string(port) + "\n" + std::string(rest);
}

bool waitForListening(RunningHub& hub, unsigned short port, std::chrono::milliseconds limit) {
  return hub.waitForError("Server listening on port " + std::to_string(port), limit);
}

std::unique_ptr<StartedHub> startedHub(std::string_view rest, HubOptions options) {
  // The view rest is read only while this call runs.
  return startedHub([rest](unsigned short port) { return configFor(port, rest); }, std::move(options));
}

std::unique_ptr<StartedHub> startedHub(const std::function<std::string(unsigned short port)>& config,
                                       HubOptions options) {
  return std::make_unique<StartedHub>(config, std::move(options));
}

}  // namespace vantorel::testing
