/*
 * Gives a request its identifier for as long as the following handlers run: the client's own if it
 * is not empty, otherwise a process-wide prefix with a running number. The prefix is made once
 * from the host name and random characters, and the number comes from an atomic counter shared by
 * the threads. The text lives in a string borrowed from the thread, and the request's context only
 * points at it.
 */
#include "internal/middleware/request_id.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>

#include <sys/random.h>
#include <unistd.h>

#include "internal/log/log.hpp"
#include "internal/middleware/thread_string.hpp"

namespace vantorel::middleware {

const httpd::ContextKey<const std::string> requestIdKey{"request id"};

namespace {

constexpr std::string_view loopbackHostName = "localhost";
constexpr std::size_t randomLength = 10;
// A generated identifier's counter has at least this many digits.
constexpr std::ptrdiff_t counterDigits = 6;
constexpr std::string_view noRandomBytesMessage = "request id: cannot read random bytes: {}";

std::array<std::uint8_t, 12> systemRandomBytes() {
  std::array<std::uint8_t, 12> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what is filled.
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      log::process().fatalf(noRandomBytesMessage, std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string base64(const std::array<std::uint8_t, 12>& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(16);
  // 12 bytes are four whole groups of three: no padding.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: fb ff bf gives 62, 63,
    // 62, 63, thus "+/+/".
    std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(group >> shift) & 0x3f];
  }
  return text;
}

// Drawn before main() runs, so every request of the process shares it.
const std::string processPrefix = makeRequestIdPrefix(hostNameOrLoopback(), systemRandomBytes);

// Starts at 0 and is raised before use, so the first number is 1.
std::atomic<std::uint64_t> requestCounter{0};

}  // namespace

std::string hostNameOrLoopback() {
  // Zeroed and passed one byte short, so the name is terminated even when it is cut off.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string(loopbackHostName);
  return name;
}

std::string makeRequestIdPrefix(std::string_view hostName, const RandomDraw& draw) {
  std::string random;
  // Of 16 characters up to six may be dropped; with nine left a whole new draw replaces them.
  do {
    random = base64(draw());
    std::erase_if(random, [](char c) { return c == '+' || c == '/'; });
  } while (random.size() < randomLength);
  random.resize(randomLength);
  std::string prefix(hostName);
  prefix += '/';
  prefix += random;
  return prefix;
}

const std::string& requestIdPrefix() { return processPrefix; }

void appendGeneratedRequestId(std::string& id, std::string_view prefix, std::uint64_t number) {
  // 20 digits hold the largest 64-bit number, and the room in front takes the padding: 7 is
  // written as one digit, then gets five zeros.
  char digits[counterDigits + 20];
  char* first = digits + counterDigits;  // room for the zeros in front
  char* end = std::to_chars(first, std::end(digits), number).ptr;
  while (end - first < counterDigits) *--first = '0';
  std::size_t at = id.size();
  std::size_t size = at + prefix.size() + 1 + static_cast<std::size_t>(end - first);
  // One growth of id instead of three appends that each check its room.
  id.resize_and_overwrite(size, [&](char* data, std::size_t) {
    // Writing starts behind the text id already holds, which the resize keeps.
    char* out = std::copy(prefix.begin(), prefix.end(), data + at);
    *out++ = '-';
    std::copy(first, end, out);
    return size;
  });
}

std::string generatedRequestId(std::string_view prefix, std::uint64_t number) {
  std::string id;
  appendGeneratedRequestId(id, prefix, number);
  return id;
}

// The view is good only while the identifier stays attached.
std::string_view requestIdOf(const httpd::Request& request) {
  const std::string* id = request.context.value(requestIdKey);
  return id != nullptr ? std::string_view(*id) : std::string_view();
}

httpd::Handler requestId(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& response, httpd::Request& request) {
    // The identifier is longer than a string holds without allocating.
    thread_local ThreadString threadId;
    // Declared before the attachment, so it is destroyed after it: the context lets go of the
    // string before the thread gets it back.
    StringLoan loan(threadId);
    std::string& id = loan.text();
    id.clear();
    std::string_view sent = request.header.get(requestIdField);
    if (!sent.empty()) {
      id.assign(sent);
    } else {
      // fetch_add returns the old value, hence the + 1. Relaxed order is enough, since the numbers
      // only have to differ.
      appendGeneratedRequestId(id, processPrefix, requestCounter.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    httpd::ScopedValue attached(request.context, requestIdKey, &id);
    next(response, request);
  };
}

}  // namespace vantorel::middleware
