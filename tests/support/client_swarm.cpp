/*
 * Drives a batch of non-blocking client sockets through one epoll loop on the calling thread.
 * Slots run parallel to the caller's clients, and the epoll data carries the shared index, so an
 * event leads to both the socket's state and the record that takes its results. A client moves
 * from connecting to sending and then to reading, holding or done; pending counts those not yet
 * holding or done, and the loop stops when it reaches zero, at the deadline or when epoll itself
 * fails. Sockets still open then are closed before the result is returned.
 */
#include "tests/support/client_swarm.hpp"
#include "tests/support/loopback.hpp"

#include <cerrno>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorel::testing {

namespace {

enum class Phase { Connecting, Sending, Reading, Holding, Done };

struct Slot {
  int fd = -1;
  Phase phase = Phase::Connecting;
};

// The descriptor must still be open when it leaves the epoll set, so removal comes before close.
// The -1 then keeps the final sweep from closing it twice.
void finish(Slot& slot, int epoll) {
  epoll_ctl(epoll, EPOLL_CTL_DEL, slot.fd, nullptr);
  close(slot.fd);
  slot.fd = -1;
  slot.phase = Phase::Done;
}

void reset(Slot& slot, int epoll) {
  linger abrupt{1, 0};
  setsockopt(slot.fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  finish(slot, epoll);
}

// Takes what has arrived; true when the stream has ended or failed.
bool receive(SwarmClient& client, int fd) {
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      client.received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      client.endOfStream = true;
      return true;
    }
    // Nothing more for now: epoll is level-triggered here and reports the socket again if data is
    // left, so an interrupted call may stop as well.
    if (errno == EAGAIN || errno == EINTR) return false;
    client.error = errno;
    return true;
  }
}

// Sends what it can; true when every byte is out, or sending failed.
bool sendSome(SwarmClient& client, int fd) {
  while (client.sent < client.bytes.size()) {
    ssize_t n = send(fd, client.bytes.data() + client.sent, client.bytes.size() - client.sent, MSG_NOSIGNAL);
    if (n > 0) {
      client.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) return false;
    client.error = errno;
    return true;
  }
  return true;
}

}  // namespace

bool runSwarm(std::vector<SwarmClient>& clients, unsigned short port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(clients.size());
  sockaddr_in address = loopbackAddress(port);

  std::size_t pending = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Slot& slot = slots[i];
    slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      clients[i].error = errno;
      slot.phase = Phase::Done;
      continue;
    }
    // A non-blocking connect normally reports EINPROGRESS, and its outcome arrives later as an
    // event. A client that fails here is never counted in pending.
    if (connect(slot.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      clients[i].error = errno;
      close(slot.fd);
      slot.fd = -1;
      slot.phase = Phase::Done;
      continue;
    }
    epoll_event interest{EPOLLIN | EPOLLOUT, {.u64 = i}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, slot.fd, &interest);
    ++pending;
  }

  auto settled = [](Phase phase) { return phase == Phase::Done || phase == Phase::Holding; };
  std::vector<epoll_event> events(1024);
  while (pending > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int e = 0; e < ready; ++e) {
      std::size_t i = events[e].data.u64;
      Slot& slot = slots[i];
      SwarmClient& client = clients[i];
      bool wasSettled = settled(slot.phase);
      if (slot.phase == Phase::Connecting) {
        int failure = 0;
        socklen_t length = sizeof failure;
        // The first event means the connect has been decided; SO_ERROR tells which way.
        getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &failure, &length);
        if (failure != 0) {
          client.error = failure;
          finish(slot, epoll);
        } else {
          client.connected = true;
          slot.phase = Phase::Sending;
        }
      }
      // Readers take what arrives also while they send: the hub may answer
      // and close before it has read everything.
      if ((slot.phase == Phase::Sending || slot.phase == Phase::Reading || slot.phase == Phase::Holding) &&
          (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
        if (receive(client, slot.fd)) {
          finish(slot, epoll);
        }
      }
      if (slot.phase == Phase::Sending && sendSome(client, slot.fd)) {
        if (client.error != 0 && client.then == SwarmClient::Then::Read) {
          // A reader whose sending failed still takes what came before.
          receive(client, slot.fd);
          finish(slot, epoll);
        } else if (client.then == SwarmClient::Then::Read) {
          slot.phase = Phase::Reading;
          // Write interest goes once the bytes are out, since an idle socket is nearly always
          // writable and would wake the loop again and again.
          epoll_event interest{EPOLLIN, {.u64 = i}};
          epoll_ctl(epoll, EPOLL_CTL_MOD, slot.fd, &interest);
        } else if (client.then == SwarmClient::Then::Hold && client.error == 0) {
          slot.phase = Phase::Holding;
          epoll_event interest{EPOLLIN, {.u64 = i}};
          epoll_ctl(epoll, EPOLL_CTL_MOD, slot.fd, &interest);
        } else if (client.then == SwarmClient::Then::Reset && client.error == 0) {
          reset(slot, epoll);
        } else {
          finish(slot, epoll);
        }
      }
      // Counts a client once: a held one whose server closes goes from Holding to Done, but was
      // already settled.
      if (!wasSettled && settled(slot.phase)) --pending;
    }
  }
  for (Slot& slot : slots) {
    if (slot.fd >= 0) finish(slot, epoll);
  }
  close(epoll);
  // A client that failed also counts as settled, so true says nothing about errors; those are in
  // the client records.
  return pending == 0;
}

}  // namespace vantorel::testing
