#include "cmd/server/config.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/yaml/decode.hpp"

namespace vantorel {

namespace {

const std::string fileTooLarge = "file too large (limit " + std::to_string(maxConfigBytes) + " bytes)";

// The whole file in one piece, up to maxConfigBytes. The size that fstat
// reports refuses a large file unread; counting what is read also bounds a
// file that reports no size or keeps growing (a device, a file in /proc).
std::expected<std::string, errors::Error> readFile(std::string_view path) {
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::pathError("open", path, errno));

  auto tooLarge = [&] {
    ::close(fd);
    return std::unexpected(errors::Error("read " + name + ": " + fileTooLarge));
  };
  std::string text;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    if (static_cast<std::uintmax_t>(status.st_size) > maxConfigBytes) return tooLarge();
    text.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[65536];
  for (;;) {
    // One byte past the limit tells a file of exactly the limit from a larger one.
    std::size_t wanted = std::min(sizeof buffer, maxConfigBytes + 1 - text.size());
    ssize_t n = ::read(fd, buffer, wanted);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(errors::pathError("read", path, error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > maxConfigBytes) return tooLarge();
  }
  ::close(fd);
  return text;
}

void fillDefault(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// Where the value of each key of config.yaml goes in config: the layout of
// the file, its mappings as records that point into config and each other.
struct Layout {
  explicit Layout(Config& config)
      : mqtt{"Config.MQTT", {{"broker", &config.MQTT.Broker}, {"client_id", &config.MQTT.ClientID}}},
        platform{"Config.Platform",
                 {{"type", &config.Platform.Type}, {"max_cameras", &config.Platform.MaxCameras}}},
        root{"Config",
             {
                 {"db_path", &config.DBPath},
                 {"api_key", &config.APIKey},
                 {"port", &config.Port},
                 {"read_timeout", &config.ReadTimeout},
                 {"write_timeout", &config.WriteTimeout},
                 {"idle_timeout", &config.IdleTimeout},
                 {"mqtt", &mqtt},
                 {"platform", &platform},
             }} {}
  // root points at the other two records.
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  const yaml::Record mqtt;
  const yaml::Record platform;
  const yaml::Record root;
};

void appendKeys(const yaml::Record& record, const std::string& prefix, std::vector<std::string>& keys) {
  for (const yaml::Field& field : record.fields) {
    std::string key = prefix + std::string(field.key);
    if (const auto* nested = std::get_if<const yaml::Record*>(&field.target)) {
      appendKeys(**nested, key + ".", keys);
    } else {
      keys.push_back(std::move(key));
    }
  }
}

}  // namespace

std::vector<std::string> configKeys() {
  Config values;  // pointed to, never written
  const Layout layout(values);
  std::vector<std::string> keys;
  appendKeys(layout.root, "", keys);
  return keys;
}

std::expected<Config, errors::Error> parseConfig(std::string_view text) {
  Config config;
  const Layout layout(config);
  const yaml::Record& root = layout.root;
  if (auto decoded = yaml::decode(text, root); !decoded) {
    return std::unexpected(errors::Error::wrap("parse config", std::move(decoded.error())));
  }

  fillDefault(config.Port, defaultPort);
  fillDefault(config.DBPath, defaultDBPath);
  fillDefault(config.MQTT.Broker, defaultBroker);
  fillDefault(config.MQTT.ClientID, defaultClientID);
  return config;
}

std::expected<Config, errors::Error> loadConfig(std::string_view path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(errors::Error::wrap("read config file", std::move(text.error())));
  return parseConfig(*text);
}

}  // namespace vantorel
