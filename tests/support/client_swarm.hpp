// Many client connections at once, driven from one thread: each sends its
// bytes, then reads the answer to its end, holds the connection open, or
// resets it. For tests that load the hub with well- and ill-behaved clients.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::testing {

struct SwarmClient {
  enum class Then {
    Read,   // read until the hub closes
    Hold,   // keep the connection open until the swarm ends
    Reset,  // close at once with SO_LINGER 0, which sends a reset
  };

  std::string_view bytes;  // sent once connected; the caller keeps them alive
  Then then = Then::Read;

  // What happened.
  bool connected = false;
  std::size_t sent = 0;
  std::string received;
  bool endOfStream = false;
  int error = 0;  // errno of a failed connect, send or receive
};

// Connects every client to 127.0.0.1:port at once and runs them until each
// reader has seen its end of stream or an error and every other client has
// sent its bytes, then closes the held ones. False when limit passed first.
bool runSwarm(std::vector<SwarmClient>& clients, unsigned short port, std::chrono::milliseconds limit);

}  // namespace vantorel::testing
