// Test helper: serves one handler with the real HTTP server on a loopback
// port, in the background, for tests that must see what a client sees.
// Shuts the server down and joins its thread when it goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "internal/httpd/server.hpp"

namespace vantorel::router {

class TestServer {
 public:
  explicit TestServer(httpd::Handler handler, duration::Duration writeTimeout = {})
      : server_(std::make_unique<httpd::Server>(httpd::Settings{
            .address = ":0",
            .handler = std::move(handler),
            .writeTimeout = writeTimeout,
            .threads = 2,
        })) {
    thread_ = std::thread([this] {
      (void)server_->listenAndServe();
      returned_ = true;
    });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_->port() == 0) {
      if (std::chrono::steady_clock::now() > limit || returned_) {
        stop();
        throw std::runtime_error("test server did not bind a port");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { stop(); }

  unsigned short port() const { return server_->port(); }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    thread_.join();
  }

  std::unique_ptr<httpd::Server> server_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

}  // namespace vantorel::router
