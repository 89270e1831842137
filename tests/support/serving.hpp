// A real server running listenAndServe on a thread of its own, for tests
// that must see what a client sees. Going away, it shuts the server down
// within a bound and joins the thread; a server that never returns from
// listenAndServe fails the test and is left running rather than destroyed
// under its thread.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/duration/duration.hpp"
#include "internal/errors/error.hpp"
#include "internal/httpd/server.hpp"
#include "tests/support/loopback.hpp"

namespace vantorel::testing {

using ServeResult = std::expected<void, errors::Error>;

// A server for handler on a port of the system's choosing, with two threads.
httpd::Settings servingSettings(httpd::Handler handler, duration::Duration writeTimeout = {});

class Serving {
 public:
  explicit Serving(std::unique_ptr<httpd::Server> server);
  explicit Serving(httpd::Settings settings);
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving();

  httpd::Server& server() { return *server_; }
  const httpd::Server& server() const { return *server_; }

  // listenAndServe's result, if it returned within wait.
  std::optional<ServeResult> await(Milliseconds wait);

  // The bound port, or 0 when the server did not bind within wait.
  unsigned short awaitPort(Milliseconds wait);

 private:
  // What the serving thread leaves; shared, so that a thread left running
  // never writes into a Serving that has gone.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ServeResult> result;
  };
  std::unique_ptr<httpd::Server> server_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vantorel::testing
