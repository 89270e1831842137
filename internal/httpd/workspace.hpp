// What a connection needs while it reads and answers a request, and the
// pool of them that the connections of one thread share. A connection takes
// one when bytes arrive and gives it back when it goes idle, so that an idle
// connection holds no buffers and a busy one allocates nothing for them.
// Private to the server.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "internal/httpd/handler.hpp"
#include "internal/httpd/request_body.hpp"
#include "internal/httpd/request_head.hpp"
#include "internal/httpd/request_parser.hpp"
#include "internal/httpd/server.hpp"

namespace vantorel::httpd {

// Room for a whole head plus what a client may have sent after it.
inline constexpr std::size_t readBufferLimit = headLimit + 65536;

struct Workspace {
  boost::beast::flat_buffer buffer{readBufferLimit};
  Request request;
  HeadFacts facts;
  Header responseHeader;
  std::string out;
  std::string body;
  std::optional<RequestParser> parser;
  RequestBody requestBody;
  // The request being served: how far its head has been read, the
  // server's own answer to it, and how much of the answer has been sent and
  // whether the connection may carry another after it.
  HeadProgress head;
  OwnAnswer refusal;
  std::size_t sent = 0;
  bool keepAlive = false;
};

// Workspaces kept for reuse by the connections of one thread; touched only
// on that thread.
class WorkspacePool {
 public:
  std::unique_ptr<Workspace> take() {
    if (free_.empty()) return std::make_unique<Workspace>();
    std::unique_ptr<Workspace> workspace = std::move(free_.back());
    free_.pop_back();
    return workspace;
  }

  void giveBack(std::unique_ptr<Workspace> workspace) {
    // One that grew for a large request is not kept: the pool is for the
    // common small ones, and must not hold memory that no request uses.
    // A head's fields are no larger than the buffer that held the head.
    bool small = workspace->buffer.capacity() <= keptCapacity && workspace->out.capacity() <= keptCapacity &&
                 workspace->body.capacity() <= keptCapacity;
    if (free_.size() < keptWorkspaces && small) free_.push_back(std::move(workspace));
  }

 private:
  // A thread serves one request at a time, but the answers of one turn of
  // its event loop wait with their workspaces for the turn's end, and a
  // request whose head or response does not fit one read or write waits
  // with its workspace. A turn takes up to 128 ready sockets (Asio's epoll
  // reactor asks for that many events at once): with as many kept, a busy
  // thread allocates none in the steady state.
  static constexpr std::size_t keptWorkspaces = 128;
  static constexpr std::size_t keptCapacity = 65536;
  std::vector<std::unique_ptr<Workspace>> free_;
};

}  // namespace vantorel::httpd
