// The failure report that the recovery stage writes to standard error: the
// failure's text and the call stack at the throw, two lines per frame, the
// raising frame marked, with terminal colours in colour mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/throw_stack.hpp"

namespace vantorel::failure {

// A C++ function name taken apart: its package path, the namespace part of
// the qualified name ("vantorel::middleware"), and the rest of the name without
// its argument list ("::requestLog()::{lambda()#1}::operator()").
struct FunctionName {
  std::string package;
  std::string rest;
};

// Splits a demangled name. The return type of a template instance and the
// final argument list (with its qualifiers) are dropped, and argument lists
// inside the name (a lambda's, the enclosing function's) shortened to "()".
// The package is the
// run of leading qualifiers that are plain identifiers or "(anonymous
// namespace)", up to but not including the last name; C++ names do not say
// which qualifiers are namespaces and which are classes, so a class with a
// plain name counts as part of the package. The rest begins with "::"
// when there is a package.
FunctionName splitFunctionName(std::string_view demangled);

// The whole report, ready for one write. Leading frames of the standard
// library are the raising machinery (libstdc++'s std::__throw_* helpers,
// std::vector::at) and are left out; the first frame after them is the
// failing one. When it has no source line (a binary built without debug
// information), the report is the plain stack text instead.
std::string failureReport(std::string_view failure, const std::vector<StackFrame>& frames, bool colour);

}  // namespace vantorel::failure
