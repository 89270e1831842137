// The service's settings, read once at start-up from config.yaml in the
// working directory and never written afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/duration/duration.hpp"
#include "internal/errors/error.hpp"

namespace vantorel {

inline constexpr std::string_view defaultPort = "8080";
inline constexpr std::string_view defaultDBPath = "vantorel.db";
inline constexpr std::string_view defaultBroker = "localhost:1883";
inline constexpr std::string_view defaultClientID = "vantorel-hub";

// A configuration is a few KiB. A larger file is refused before it is
// parsed: its document would take many times its size in memory.
inline constexpr std::size_t maxConfigBytes = 1024 * 1024;

struct Config {
  std::string DBPath;                   // db_path
  std::string APIKey;                   // api_key; empty admits no API request
  std::string Port;                     // port: a number or a service name
  duration::Duration ReadTimeout{};     // read_timeout; zero or less: no limit
  duration::Duration WriteTimeout{};    // write_timeout; also each request's deadline
  duration::Duration IdleTimeout{};     // idle_timeout; zero falls back to read_timeout
  struct {
    std::string Broker;                 // broker: host:port
    std::string ClientID;               // client_id
  } MQTT;                               // mqtt
  struct {
    std::string Type;                   // type
    std::int64_t MaxCameras = 0;        // max_cameras
  } Platform;                           // platform
};

// Reads the file at path and decodes it, filling defaults where a text
// setting is empty. Errors read "read config file: ..." or "parse config: ...";
// a file of more than maxConfigBytes is a read error.
std::expected<Config, errors::Error> loadConfig(std::string_view path);

// The keys that the loader reads, in the order it declares them; a key of a
// nested mapping is written with its mapping's key and a dot
// ("mqtt.broker"). Any other key in the file is ignored.
std::vector<std::string> configKeys();

// Decodes configuration text as loadConfig does after reading the file.
std::expected<Config, errors::Error> parseConfig(std::string_view text);

}  // namespace vantorel
