// A pipe whose reading end a test reads when it chooses, or never: for a
// logger's or a hub's standard output and error, to see what a stream that
// stalls, flows again or goes away gets.
#pragma once

#include <chrono>
#include <string>

namespace vantorel::testing {

class Pipe {
 public:
  Pipe();  // throws when the system has no pipe to give
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int writer() const { return write_; }
  // Once a child has its copy: the end of the stream then comes with the
  // child's exit.
  void closeWriter();
  void closeReader();

  // What the pipe holds now, read until it is empty for quiet.
  std::string readAvailable(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
  // Reads until the text holds a newline, the stream ends or limit passes.
  std::string readLine(std::chrono::milliseconds limit);
  // Reads until the stream ends or limit passes.
  std::string readToEnd(std::chrono::milliseconds limit);

 private:
  // Appends one read that comes within wait; false when none came.
  bool readOnce(std::string& into, std::chrono::milliseconds wait);

  int read_ = -1;
  int write_ = -1;
};

}  // namespace vantorel::testing
