// The failure report: function names taken apart, the layout plain and in
// colour, the plain stack text, and the stack that a real throw records.
#include "internal/failure/failure_report.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/failure/throw_stack.hpp"

namespace vantorel::failure {
namespace {

// Each row pairs a demangled name with the package and rest expected from it. In "void
// vantorel::fill<int>(...)" the return type and the final argument list go, which leaves
// "vantorel" and "::fill<int>".
TEST(FailureReport, SplitsFunctionNamesIntoPackageAndRest) {
  struct Case {
    std::string_view demangled;
    std::string_view package;
    std::string_view rest;
  };
  // The rows cover characters that mean different things by position. An argument list between
  // template angle brackets stays whole, as in "_Function_handler<void (A&), ...>", while one
  // outside them shrinks to "()". The brackets of "operator<", "operator<<" and "operator()"
  // belong to the name and open nothing. The space in "operator new" does not end a return type,
  // and "cooperator" only ends like the keyword.
  const Case cases[] = {
      {"main", "", "main"},
      {"start_thread", "", "start_thread"},
      {"", "", ""},
      {"vantorel::router::(anonymous namespace)::failingHandler(vantorel::httpd::ResponseWriter&, "
       "vantorel::httpd::Request&)",
       "vantorel::router::(anonymous namespace)", "::failingHandler"},
      {"vantorel::router::Router::dispatch(vantorel::httpd::ResponseWriter&, vantorel::httpd::Request&) const",
       "vantorel::router::Router", "::dispatch"},
      {"void vantorel::fill<int>(std::vector<int, std::allocator<int> >&)", "vantorel", "::fill<int>"},
      {"std::_Function_handler<void (A&), vantorel::middleware::recoverer(std::function<void (A&)>)::{lambda(A&)#1}>"
       "::_M_invoke(std::_Any_data const&, A&)",
       "std",
       "::_Function_handler<void (A&), vantorel::middleware::recoverer(std::function<void (A&)>)::{lambda(A&)#1}>"
       "::_M_invoke"},
      {"vantorel::middleware::recoverer(std::function<void (A&)>)::{lambda(A&)#1}::operator()(A&) const",
       "vantorel::middleware", "::recoverer()::{lambda()#1}::operator()"},
      {"vantorel::middleware::deadline(long)::{lambda(std::function<void (A&)>)#1}::operator()"
       "(std::function<void (A&)>) const::{lambda(A&)#1}::operator()(A&) const",
       "vantorel::middleware", "::deadline()::{lambda()#1}::operator()() const::{lambda()#1}::operator()"},
      {"vantorel::(anonymous namespace)::Table<int (*)(int)>::find(int)", "vantorel::(anonymous namespace)",
       "::Table<int (*)(int)>::find"},
      {"vantorel::Thing::operator<<(int)::{lambda(int)#2}::operator()(int) const", "vantorel::Thing",
       "::operator<<()::{lambda()#2}::operator()"},
      {"vantorel::Thing::operator<(vantorel::Thing const&) const", "vantorel::Thing", "::operator<"},
      {"vantorel::Thing::operator()()", "vantorel::Thing", "::operator()"},
      {"vantorel::Thing::operator bool() const", "vantorel::Thing", "::operator bool"},
      {"operator new(unsigned long)", "", "operator new"},
      {"vantorel::work(int) [clone .cold]", "vantorel", "::work"},
      {"vantorel::cooperator(int)", "vantorel", "::cooperator"},
      {"(anonymous namespace)::helper()", "(anonymous namespace)", "::helper"},
  };
  // The checks do not stop the loop, so one run shows every row that fails, each labelled with its
  // input.
  for (const Case& c : cases) {
    FunctionName name = splitFunctionName(c.demangled);
    EXPECT_EQ(name.package, c.package) << c.demangled;
    EXPECT_EQ(name.rest, c.rest) << c.demangled;
  }
}

// Both layout tests read this stack, innermost frame first. The first frame has no name, so only
// its module shows that it belongs to the library; the third lies in the program's own binary, so
// only its name does. The std::function frame comes after the failing one and must therefore stay
// in the report.
const std::vector<StackFrame> sampleStack = {
    // The standard library's raising machinery, with or without line
    // tables: left out.
    {"", "", 0, "/lib/x86_64-linux-gnu/libstdc++.so.6", 0x0f00},
    {"std::__throw_out_of_range_fmt(char const*, ...)", "", 0, "/lib/libstdc++.so.6", 0x1000},
    {"std::vector<int, std::allocator<int> >::_M_range_check(unsigned long) const",
     "/usr/include/c++/12/bits/stl_vector.h", 1153, "/bin/hub", 0x1100},
    {"vantorel::router::(anonymous namespace)::failingHandler(vantorel::httpd::ResponseWriter&, "
     "vantorel::httpd::Request&)",
     "/src/internal/router/handlers.cpp", 42, "/bin/hub", 0x2000},
    {"std::function<void (int)>::operator()(int) const", "/usr/include/c++/12/bits/std_function.h", 591, "/bin/hub",
     0x3000},
    {"", "", 0, "/lib/x86_64-linux-gnu/libc.so.6", 0x7f00},
    {"start_thread", "", 0, "/lib/x86_64-linux-gnu/libc.so.6", 0x7f10},
};

// A frame with a source line takes two lines. One without takes a single line, with its module
// after the name, or after the address when the name is unknown too. The empty line sets the
// failing frame apart from its callers.
TEST(FailureReport, PlainLayout) {
  EXPECT_EQ(failureReport("index out of range", sampleStack, false),
            "\n"
            " panic: index out of range\n"
            " \n"
            " -> vantorel::router::(anonymous namespace)::failingHandler\n"
            " ->   /src/internal/router/handlers.cpp:42\n"
            "\n"
            "    std::function<void (int)>::operator()\n"
            "      /usr/include/c++/12/bits/std_function.h:591\n"
            "    0x7f00 in /lib/x86_64-linux-gnu/libc.so.6\n"
            "    start_thread in /lib/x86_64-linux-gnu/libc.so.6\n");
}

// With the escape sequences removed, this is the plain layout character for character. Colours
// change between package and rest, and between directory, file name and line number. The failing
// frame has its own set of colours, and frames without a source line get none.
TEST(FailureReport, ColouredLayout) {
  EXPECT_EQ(failureReport("index out of range", sampleStack, true),
            "\n"
            "\033[36;1m panic: \033[0m\033[34;1mindex out of range\033[0m\n"
            " \n"
            "\033[31;1m -> \033[0m\033[35;1mvantorel::router::(anonymous namespace)\033[0m"
            "\033[31;1m::failingHandler\033[0m\n"
            "\033[31;1m ->   \033[0m\033[37;1m/src/internal/router/\033[0m\033[31;1mhandlers.cpp\033[0m:"
            "\033[35;1m42\033[0m\n"
            "\n"
            "\033[37;1m    \033[0m\033[33mstd\033[0m\033[32;1m::function<void (int)>::operator()\033[0m\n"
            "      \033[37;1m/usr/include/c++/12/bits/\033[0m\033[36;1mstd_function.h\033[0m:\033[32;1m591\033[0m\n"
            "    0x7f00 in /lib/x86_64-linux-gnu/libc.so.6\n"
            "    start_thread in /lib/x86_64-linux-gnu/libc.so.6\n");
}

TEST(FailureReport, PlainStackTextWhenTheFailingFrameHasNoSourceLine) {
  // As in a binary without debug information on a system whose C library
  // has it: only frames past the failing one have lines.
  const std::vector<StackFrame> bare = {
      {"std::__throw_logic_error(char const*)", "", 0, "/lib/libstdc++.so.6", 0x1000},
      {"vantorel::handler(int)", "", 0, "/bin/hub", 0x2000},
      {"", "", 0, "", 0x7f00},
      {"__libc_start_call_main", "../sysdeps/nptl/libc_start_call_main.h", 58, "/lib/libc.so.6", 0x7f10},
  };
  EXPECT_EQ(failureReport("boom", bare, true),
            "panic: boom\n"
            " 0# std::__throw_logic_error(char const*) at 0x1000 in /lib/libstdc++.so.6\n"
            " 1# vantorel::handler(int) at 0x2000 in /bin/hub\n"
            " 2# ?? at 0x7f00\n"
            " 3# __libc_start_call_main at 0x7f10 in /lib/libc.so.6\n");
  EXPECT_EQ(failureReport("boom", {}, false),
            "panic: boom\n"
            " (no stack was recorded at the throw)\n");
}

// Set when the throw runs, so the expected line number follows edits to this file.
int throwLine = 0;

// Kept out of line so that it has a symbol of its own: the qualified name comes from the symbol
// table, and an inlined function would have only what the line tables call it.
[[gnu::noinline]] void throwFromHere() {
  // Must stay directly above the throw, since it counts one line ahead.
  throwLine = __LINE__ + 1;
  throw std::runtime_error("thrown here");
}

[[gnu::noinline]] void callThrower() {
  throwFromHere();
}

TEST(ThrowStack, StartsAtTheThrowingFunctionWithItsSourceLine) {
  std::vector<StackFrame> frames;
  try {
    callThrower();
  } catch (const std::runtime_error& failure) {
    // The cast gives the address of the complete exception object, which is what the throw
    // recorded. Catching by reference matters here: a copy would have another address and yield no
    // frames.
    frames = takeThrowStack(dynamic_cast<const void*>(&failure));
  }
  // Stops the test here if frames are missing, because the next checks index the first two.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames[0].function.starts_with("vantorel::failure::(anonymous namespace)::throwFromHere("))
      << frames[0].function;
  EXPECT_EQ(frames[0].file, __FILE__);
  EXPECT_EQ(frames[0].line, static_cast<unsigned>(throwLine));
  EXPECT_TRUE(frames[1].function.starts_with("vantorel::failure::(anonymous namespace)::callThrower("))
      << frames[1].function;

  // Only the start of the report is compared, since the frames further out belong to the test
  // runner.
  std::string report = failureReport("thrown here", frames, false);
  EXPECT_TRUE(report.starts_with("\n panic: thrown here\n \n"
                                 " -> vantorel::failure::(anonymous namespace)::throwFromHere\n"
                                 " ->   " __FILE__ ":" + std::to_string(throwLine) + "\n\n"
                                 "    vantorel::failure::(anonymous namespace)::callThrower\n"
                                 "      " __FILE__ ":"))
      << report;

  // A null object skips the identity check, so an empty result here shows that the first call
  // cleared the recorded frames.
  EXPECT_TRUE(takeThrowStack(nullptr).empty()) << "taken once";
}

TEST(ThrowStack, IsEmptyForAFailureThatWasNotTheLatestThrow) {
  // Holding the older exception keeps its object alive, so the newer one cannot be given the same
  // address and pass for it.
  std::exception_ptr older;
  try {
    throw std::logic_error("older");
  } catch (...) {
    older = std::current_exception();
  }
  try {
    throw std::runtime_error("newer");
  } catch (...) {
  }
  try {
    // Rethrowing raises the same object without a new recorded throw, so this thread's record
    // still names the newer exception.
    std::rethrow_exception(older);
  } catch (const std::logic_error& failure) {
    EXPECT_TRUE(takeThrowStack(dynamic_cast<const void*>(&failure)).empty());
  }
}

int outOfRangeLine = 0;

[[gnu::noinline]] int outOfRange() {
  std::vector<int> numbers(3);
  outOfRangeLine = __LINE__ + 1;
  // Index 7 is past the three elements, so the throw happens inside the library and the recorded
  // stack starts there, not in this function.
  return numbers.at(7);
}

TEST(ThrowStack, ThrowsInsideTheLibraryLeadBackToTheCaller) {
  std::vector<StackFrame> frames;
  std::string text;
  try {
    outOfRange();
  } catch (const std::out_of_range& failure) {
    frames = takeThrowStack(dynamic_cast<const void*>(&failure));
    // Copied while the exception still exists. The report is then compared with this text, so the
    // test does not depend on the library's wording.
    text = failure.what();
  }
  ASSERT_FALSE(frames.empty());
  // Whether the library's own frames have line tables or not, they are left
  // out and the caller is the failing frame.
  std::string report = failureReport(text, frames, false);
  EXPECT_TRUE(report.starts_with("\n panic: " + text + "\n \n -> vantorel::failure::(anonymous namespace)::outOfRange\n"
                                 " ->   " __FILE__ ":" + std::to_string(outOfRangeLine) + "\n\n"))
      << report;
}

}  // namespace
}  // namespace vantorel::failure
