// Any bytes as a request head, read in process as the server reads one from
// a connection: the rules give one of the server's own answers or hand the
// request on, never crash, and a request handed on is one a handler can
// trust (a target that parses, a valid host, an HTTP/1.x version).
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/httpd/request_head.hpp"
#include "internal/httpd/target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel::httpd;
  Request request;
  ReadHead read = readHead(std::string(reinterpret_cast<const char*>(data), size), request);
  if (read.answer) {
    int status = read.answer->status;
    if (status != 400 && status != 431 && status != 501 && status != 505) __builtin_trap();
    return 0;
  }
  if (read.end != HeadProgress::End::Done) return 0;
  if (request.protoMajor != 1 || request.protoMinor < 0 || request.protoMinor > 9) __builtin_trap();
  if (!isValidHost(request.host)) __builtin_trap();
  bool optionsAsterisk = request.method == "OPTIONS" && request.target == "*";
  if (!optionsAsterisk) {
    auto target = parseTarget(request.target);
    if (!target || target->rawPath != request.rawPath || target->path != request.path) __builtin_trap();
  }
  return 0;
}
