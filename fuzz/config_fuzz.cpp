// Any bytes as config.yaml: the loader must answer with a record or an
// error, never crash, leak or hang, and keep its invariants.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/server/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = vantorel::parseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config) {
    bool defaultsFilled = !config->Port.empty() && !config->DBPath.empty() && !config->MQTT.Broker.empty() &&
                          !config->MQTT.ClientID.empty();
    if (!defaultsFilled) __builtin_trap();
  } else if (!config.error().text().starts_with("parse config: yaml: ")) {
    __builtin_trap();
  }
  return 0;
}
