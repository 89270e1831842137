/*
 * Reads a pipe in single bounded steps: readOnce waits for data and appends one chunk, and the
 * three public readers repeat it until their own condition ends the loop. They return whatever
 * text they have by then, so a timeout and an end of stream look alike to the caller.
 */
#include "tests/support/pipe.hpp"

#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vantorel::testing {

using Clock = std::chrono::steady_clock;

Pipe::Pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_ = ends[0];
  write_ = ends[1];
}

Pipe::~Pipe() {
  closeReader();
  closeWriter();
}

void Pipe::closeWriter() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

void Pipe::closeReader() {
  if (read_ >= 0) ::close(read_);
  read_ = -1;
}

bool Pipe::readOnce(std::string& into, std::chrono::milliseconds wait) {
  pollfd ready{read_, POLLIN, 0};
  // The remaining time that callers pass can be negative, which poll() would take as waiting for
  // ever, so it is refused first.
  if (wait.count() <= 0 || ::poll(&ready, 1, static_cast<int>(wait.count())) <= 0 || !(ready.revents & POLLIN)) {
    return false;
  }
  char chunk[65536];
  ssize_t n = ::read(read_, chunk, sizeof chunk);
  if (n <= 0) return false;
  into.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string Pipe::readAvailable(std::chrono::milliseconds quiet) {
  std::string text;
  // The quiet time starts again after each chunk, so a writer that never pauses keeps this loop
  // going.
  while (readOnce(text, quiet)) {
  }
  return text;
}

std::string Pipe::readLine(std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = Clock::now() + limit;
  while (text.find('\n') == std::string::npos &&
         readOnce(text, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
  }
  return text;
}

std::string Pipe::readToEnd(std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = Clock::now() + limit;
  while (readOnce(text, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
  }
  return text;
}

}  // namespace vantorel::testing
