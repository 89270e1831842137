// The hub's entry: reads config.yaml from the working directory and serves
// HTTP until SIGINT or SIGTERM. Every start-up failure ends the process with
// one process log line and exit status 1.
#include <csignal>

#include <malloc.h>
#include <sys/resource.h>

#include "cmd/server/config.hpp"
#include "cmd/server/lifecycle.hpp"
#include "cmd/server/routes.hpp"
#include "cmd/server/systemd_notifier.hpp"
#include "internal/db/db.hpp"
#include "internal/httpd/server.hpp"
#include "internal/log/log.hpp"
#include "internal/middleware/request_log.hpp"

namespace {

constexpr std::string_view startingLine = "Vantorel hub starting...";
constexpr std::string_view configPath = "config.yaml";
// Allocations from this size on are mapped apart and given back when freed.
constexpr int mappedAllocationThreshold = 128 * 1024;

// Each connection takes a descriptor, and the usual soft limit of 1024 is
// far below what a rig of nodes holds open; the hard limit is what the
// operator or the service manager allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  using namespace vantorel;
  // A head near its limit takes a read buffer of about a MiB. Left to
  // itself, glibc raises its threshold for mapped allocations when the first
  // such buffer is freed, and from then on keeps the memory of a burst of
  // large heads in its arenas; a fixed threshold gives it back.
  mallopt(M_MMAP_THRESHOLD, mappedAllocationThreshold);
  raiseDescriptorLimit();
  // A log reader that goes away costs its lines, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::neverBlockOnStandardStreams();
  log::Logger& processLog = log::process();
  processLog.print(startingLine);

  auto config = loadConfig(configPath);
  if (!config) processLog.fatalf("Failed to load config: {}", config.error().text());

  // Declared before the server so that it outlives it: closed when main
  // returns after the shutdown, never on a fatal exit.
  auto database = db::Open(config->DBPath);
  if (!database) processLog.fatalf("Failed to open database: {}", database.error().text());
  processLog.printf("Database open: {}", config->DBPath);

  std::unique_ptr<router::Router> root = rootRouter(*config, *database);
  // Under systemd: ready once bound, watched while serving.
  SystemdNotifier notifier;
  if (!notifier.loadError().empty()) processLog.fatalf("Failed to load libsystemd: {}", notifier.loadError());
  httpd::Server server(httpd::Settings{
      .address = ":" + config->Port,
      .handler = root->handler(),
      .readTimeout = config->ReadTimeout,
      .writeTimeout = config->WriteTimeout,
      .idleTimeout = config->IdleTimeout,
      // A turn's request log lines go out together.
      .turnEnd = middleware::writeTurnLines,
      .onListening = [&notifier](httpd::Server& listening) { notifier.ready(listening); },
  });
  serveUntilSignalled(server, config->Port, notifier);
  return 0;
}
