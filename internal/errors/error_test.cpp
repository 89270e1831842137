#include "internal/errors/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vantorel::errors {
namespace {

TEST(Error, WrapPrefixesContextAndKeepsCause) {
  Error wrapped = Error::wrap("read config file", pathError("open", "config.yaml", ENOENT));
  EXPECT_EQ(wrapped.text(), "read config file: open config.yaml: no such file or directory");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "open config.yaml: no such file or directory");
  EXPECT_EQ(wrapped.cause()->cause(), nullptr);
}

TEST(Error, SystemTextsStartLowerCase) {
  EXPECT_EQ(systemErrorText(EACCES), "permission denied");
  EXPECT_EQ(systemErrorText(EISDIR), "is a directory");
  EXPECT_EQ(systemErrorText(ENOTDIR), "not a directory");
}

}  // namespace
}  // namespace vantorel::errors
