// The failure recovery stage's text for what was thrown.
#include "internal/middleware/recoverer.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "internal/httpd/handler.hpp"

namespace vantorel::middleware {
namespace {

TEST(FailureText, NamesWhatWasThrown) {
  // Taking thrown by value turns the literal into a const char*, the type its catch clause
  // expects.
  auto textOf = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return failureText(std::current_exception());
    }
  };
  EXPECT_EQ(textOf(std::runtime_error("disk on fire")), "disk on fire");
  EXPECT_EQ(textOf("a plain text"), "a plain text");
  EXPECT_EQ(textOf(std::string("a string")), "a string");
  EXPECT_EQ(textOf(42), "exception of type int");
  // Falls to the type name, so this type is no std::exception; the stage itself rethrows it before
  // asking for any text.
  EXPECT_EQ(textOf(httpd::AbortResponse{}), "exception of type vantorel::httpd::AbortResponse");
}

}  // namespace
}  // namespace vantorel::middleware
