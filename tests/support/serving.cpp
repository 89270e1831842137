/*
 * Runs a server on its own thread and passes the result of listenAndServe back through a mutex, a
 * condition variable and an optional. The destructor asks for shutdown first, then waits for that
 * result before it joins.
 */
#include "tests/support/serving.hpp"

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

namespace vantorel::testing {

using namespace std::chrono_literals;

// How long the shutdown at the end may take, and how much longer the thread
// may take to return from listenAndServe after it.
constexpr std::chrono::seconds shutdownBound{3};
constexpr std::chrono::seconds returnBound{5};
constexpr Milliseconds portPollInterval{2};

httpd::Settings servingSettings(httpd::Handler handler, duration::Duration writeTimeout) {
  return httpd::Settings{
      .address = ":0",
      .handler = std::move(handler),
      .writeTimeout = writeTimeout,
      .threads = 2,
  };
}

Serving::Serving(std::unique_ptr<httpd::Server> server)
    : server_(std::move(server)), shared_(std::make_shared<Shared>()) {
  // Captures the raw server pointer and a share of the result, but not this, so the thread can
  // outlive the Serving object.
  thread_ = std::thread([server = server_.get(), shared = shared_] {
    ServeResult result = server->listenAndServe();
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->changed.notify_all();
  });
}

Serving::Serving(httpd::Settings settings) : Serving(std::make_unique<httpd::Server>(std::move(settings))) {}

Serving::~Serving() {
  if (!server_) return;
  server_->shutdown(Clock::now() + shutdownBound);
  if (await(returnBound)) {
    thread_.join();
    return;
  }
  ADD_FAILURE() << "listenAndServe did not return after shutdown";
  // Destroying a joinable std::thread would end the whole process, so it is detached. The server
  // is leaked on purpose, because the thread is still using it.
  thread_.detach();
  (void)server_.release();
}

std::optional<ServeResult> Serving::await(Milliseconds wait) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, wait, [&] { return shared_->result.has_value(); });
  // Returns a copy and leaves the result in place, so later calls, the destructor's included,
  // still see it.
  return shared_->result;
}

unsigned short Serving::awaitPort(Milliseconds wait) {
  Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    if (unsigned short port = server_->port(); port != 0) return port;
    // A result that is already there means the server has stopped, so waiting longer for a port is
    // pointless.
    if (Clock::now() >= deadline || await(0ms)) return 0;
    std::this_thread::sleep_for(portPollInterval);
  }
}

}  // namespace vantorel::testing
