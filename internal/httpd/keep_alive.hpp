// Whether a connection carries another request after an answer: the one
// rule that weighs what the request, the connection, the response and the
// request body say about it. Each fact is gathered where it is known.
// Private to the server.
#pragma once

namespace vantorel::httpd {

// Every fact but the first defaults to the value that lets the connection
// stay open, so that a caller names only those it knows.
struct KeepAliveFacts {
  // The request allows it (asksKeepAlive()); once the answer is sent, the
  // answer's own verdict.
  bool requested = false;
  // The connection allows it (ConnectionLink::mayKeepAlive()): the server
  // is not shutting down, and what the handler left of the request body
  // can be read and dropped.
  bool connectionAllows = true;
  // The handler's response says "Connection: close".
  bool responseCloses = false;
  // The response's body has no length and no chunks, so that only the
  // close ends it: an HTTP/1.0 response flushed before it was complete.
  bool bodyEndsWithClose = false;
  // A read of the request body failed after the answer's head was framed:
  // where the next request begins is unknown.
  bool bodyReadFailed = false;
};

// Inline: the response writer asks on every response.
constexpr bool keepsAlive(const KeepAliveFacts& facts) {
  return facts.requested && facts.connectionAllows && !facts.responseCloses && !facts.bodyEndsWithClose &&
         !facts.bodyReadFailed;
}

}  // namespace vantorel::httpd
