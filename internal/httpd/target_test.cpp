// Which texts name a host, as a Host field or an absolute target gives it.
#include "internal/httpd/target.hpp"

#include <gtest/gtest.h>

namespace vantorel::httpd {
namespace {

TEST(HostTest, NamesAddressesAndPortsAreValidAndNothingElse) {
  struct Case {
    std::string_view host;
    bool valid;
  };
  // Rejected rows fail at different steps. In "::1" the name ends at once, so ":1" is left as the
  // port and is not decimal; "h:80:81" fails the same way on "80:81". In "a%2" the escape runs
  // past the end of the text, and in "[::1]x" what follows the bracket does not start with ":".
  const Case cases[] = {
      {"", true},
      {"hub", true},
      {"hub.rig.local", true},
      {"hub-1.example:8080", true},
      {"hub:", true},  // an empty port, as a URI may write it
      {"192.0.2.7", true},
      {"192.0.2.7:80", true},
      {"xn--bcher-kva.example", true},
      {"a%2Db", true},
      {"!$&'()*+,;=._~", true},
      {"[::1]", true},
      {"[2001:db8::7]:8080", true},
      {"[::ffff:192.0.2.7]", true},
      {"[v1.fe80::a+en1]", true},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"user@h", false},
      {"user:pw@h", false},
      {"h\"x", false},
      {"h\\x", false},
      {"h?q", false},
      {"h#f", false},
      {"h:8o", false},
      {"h:80:81", false},
      {"a%2", false},
      {"a%zz", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:80x", false},
      {"[not-v6]", false},
      {"[fe80::1%25en0]", false},
      {"[v1.]", false},
      {"[vx.a]", false},
      {"\xc3\xa4.example", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the quoted host
  // tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(isValidHost(c.host), c.valid) << '"' << c.host << '"';
}

// The authority ends at the first "/" or "?", so the last target hands "h:x" to isValidHost, and
// its refusal comes back as an empty optional, which tests as false.
TEST(HostTest, AnAbsoluteTargetWithAnInvalidHostIsRefused) {
  EXPECT_TRUE(parseTarget("http://h:81/p"));
  EXPECT_TRUE(parseTarget("http://[::1]:81/p"));
  EXPECT_FALSE(parseTarget("http://user@h/p"));
  EXPECT_FALSE(parseTarget("http://h\"/p"));
  EXPECT_FALSE(parseTarget("http://h:x/p"));
}

}  // namespace
}  // namespace vantorel::httpd
