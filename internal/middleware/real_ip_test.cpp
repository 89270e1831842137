// The real client address: which forwarding header gives the candidate,
// which texts count as IP addresses, and what the request carries on.
#include "internal/middleware/real_ip.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/parsed_request.hpp"
#include "tests/support/recording_writer.hpp"

namespace vantorel::middleware {
namespace {

using testing::RecordingWriter;
using testing::requestFor;

using namespace std::string_view_literals;

// Each refused text breaks one rule, mostly next to an accepted neighbour, so a loosened check
// shows up as a single row. A refusal matters because the text would otherwise become the
// request's client address.
TEST(RealIp, AcceptsOnlyExactIpAddressTexts) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // The longest form has 45 characters, six groups of "ffff:" and a 15 character IPv4 tail, and
  // just fits; one more leading zero makes 46 and is refused. "1:2:3:4:5:6:7::" passes because
  // "::" still stands for one group, while "1::2:3:4:5:6:7:8" already has eight. The sv suffix
  // keeps the bytes behind the NUL, which a plain literal would lose when turned into a
  // string_view.
  const Case cases[] = {
      {"203.0.113.7", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"1.2.3.0", true},
      {"010.0.0.1", false},   // leading zero
      {"1.2.3.04", false},
      {"1.2.3.00", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"0x1.2.3.4", false},
      {"203.0.113.7:8080", false},  // port
      {" 203.0.113.7", false},
      {"203.0.113.7 ", false},
      {"1.2.3.4\0junk"sv, false},
      {"", false},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"2001:db8::8a2e:370:7334", true},
      {"2001:DB8:0:0:8A2E:0370:7334:0001", true},
      {"1:2:3:4:5:6:7::", true},
      {"::ffff:192.0.2.1", true},  // embedded IPv4 tail
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"::ffff:01.2.3.4", false},  // the tail keeps the IPv4 rules
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {":1::", false},
      {"1:::2", false},
      {"00000::", false},
      {"1::2:3:4:5:6:7:8", false},
      {"[::1]", false},  // brackets
      {"[::1]:8080", false},
      {"fe80::1%eth0", false},  // zone
      {"localhost", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true},  // the longest form
      {"0ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", false},
  };
  for (const Case& c : cases) {
    // The quotes make a leading or trailing blank visible in the failure message.
    EXPECT_EQ(isIpAddressText(c.text), c.accepted) << '"' << c.text << '"';
  }
}

// Adds the fields in list order, repeated names included; the rows about the first of two equal
// names depend on that.
httpd::Header fields(std::vector<std::pair<std::string, std::string>> list) {
  httpd::Header header;
  for (auto& [name, value] : list) header.add(name, value);
  return header;
}

// Choosing and checking are separate steps, so each row names both results. Where they differ the
// candidate was no IP address and the peer's address stayed.
TEST(RealIp, TheFirstPresentForwardingHeaderIsTheOnlyCandidate) {
  // Carries a port, unlike an accepted candidate, so a kept address cannot be mistaken for a
  // replaced one.
  constexpr std::string_view peer = "192.0.2.50:41234";
  struct Case {
    std::string_view name;
    httpd::Header header;
    std::string_view candidate;
    std::string_view address;  // what the next handler sees
  };
  const Case cases[] = {
      {"no header", fields({}), "", peer},
      {"True-Client-IP", fields({{"True-Client-IP", "203.0.113.1"}}), "203.0.113.1", "203.0.113.1"},
      {"X-Real-IP", fields({{"X-Real-IP", "2001:db8::1"}}), "2001:db8::1", "2001:db8::1"},
      {"X-Forwarded-For before the first comma",
       fields({{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}), "203.0.113.7", "203.0.113.7"},
      {"X-Forwarded-For without comma", fields({{"X-Forwarded-For", "203.0.113.7"}}), "203.0.113.7",
       "203.0.113.7"},
      {"blank before the comma is kept", fields({{"X-Forwarded-For", "203.0.113.7 , 10.0.0.1"}}), "203.0.113.7 ",
       peer},
      {"True-Client-IP outranks the others",
       fields({{"X-Forwarded-For", "203.0.113.3"}, {"X-Real-IP", "203.0.113.2"}, {"True-Client-IP", "203.0.113.1"}}),
       "203.0.113.1", "203.0.113.1"},
      {"X-Real-IP outranks X-Forwarded-For",
       fields({{"X-Forwarded-For", "203.0.113.3"}, {"X-Real-IP", "203.0.113.2"}}), "203.0.113.2", "203.0.113.2"},
      {"an invalid higher rank is not passed over",
       fields({{"True-Client-IP", "not-an-ip"}, {"X-Real-IP", "203.0.113.2"}}), "not-an-ip", peer},
      {"an empty higher rank is passed over", fields({{"True-Client-IP", ""}, {"X-Real-IP", "203.0.113.2"}}),
       "203.0.113.2", "203.0.113.2"},
      {"names in any letter case", fields({{"x-real-ip", "203.0.113.2"}}), "203.0.113.2", "203.0.113.2"},
      {"the first of two", fields({{"X-Real-IP", "203.0.113.2"}, {"X-Real-IP", "203.0.113.9"}}), "203.0.113.2",
       "203.0.113.2"},
      {"an empty first of two hides the second",
       fields({{"X-Real-IP", ""}, {"X-Real-IP", "203.0.113.9"}, {"X-Forwarded-For", "203.0.113.3"}}), "203.0.113.3",
       "203.0.113.3"},
      {"leading zero", fields({{"X-Real-IP", "010.0.0.1"}}), "010.0.0.1", peer},
      {"with a port", fields({{"X-Real-IP", "203.0.113.7:8080"}}), "203.0.113.7:8080", peer},
      {"empty first part of X-Forwarded-For", fields({{"X-Forwarded-For", ", 203.0.113.7"}}), "", peer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The choice is checked by itself first, so a failure tells a wrong candidate from a wrong
    // replacement.
    EXPECT_EQ(clientAddressCandidate(c.header), c.candidate);

    std::optional<httpd::Request> request = requestFor("GET", "/");
    request->header = c.header;
    request->remoteAddress = peer;
    // Stays in place if the stage never calls the next handler, and then matches no expected
    // address.
    std::string seen = "(handler not reached)";
    RecordingWriter writer;
    // The address is copied while the next handler runs, so the test sees what later stages would
    // see. The lambda's references stay good because the stage is built and called within one
    // expression.
    realIp([&](httpd::ResponseWriter&, httpd::Request& r) { seen = r.remoteAddress; })(writer, *request);
    EXPECT_EQ(seen, c.address);
  }
}

}  // namespace
}  // namespace vantorel::middleware
