// The call stack at the most recent throw on each thread. By the time a
// catch runs the stack has been unwound, so the frames are taken in the
// throw itself (addresses only) and turned into names and source lines only
// when a failure report asks for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::failure {

struct StackFrame {
  std::string function;  // demangled, argument list included; empty when unknown
  std::string file;      // source path; empty when the code has no line table
  unsigned line = 0;
  std::string module;    // the executable or shared library holding the code
  std::uintptr_t address = 0;
};

// The frames recorded by this thread's latest throw, from the throwing
// function outward, resolved now; a function inlined into another is a frame
// of its own. Takes them away. When thrownObject is given and the latest
// throw was of another object (a rethrow of an older exception, say), the
// result is empty rather than a stack that does not belong to the failure.
std::vector<StackFrame> takeThrowStack(const void* thrownObject);

}  // namespace vantorel::failure
