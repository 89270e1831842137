// The recording writer keeps a body exactly where the server would send
// one, so that what a handler test sees is what a client would get.
#include "tests/support/recording_writer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel::testing {
namespace {

TEST(RecordingWriter, KeepsTheBodyOnlyAfterAStatusThatAllowsOne) {
  struct Case {
    std::vector<int> statuses;  // passed to writeHeader before the write; none: implied
    int sent;                   // the status of the head
    std::string body;           // what is kept of the write
  };
  const Case cases[] = {
      {{}, 200, "payload"},
      {{200}, 200, "payload"},
      {{404}, 404, "payload"},
      // The connection is handed over after 101: the server sends no body.
      {{101}, 101, ""},
      {{204}, 204, ""},
      {{304}, 304, ""},
      // An informational status leaves the head to come; the write sends 200.
      {{103}, 200, "payload"},
      {{100, 204}, 204, ""},
      {{304, 200}, 304, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    for (int status : c.statuses) name += std::to_string(status) + " ";
    SCOPED_TRACE(name.empty() ? "implied" : name);
    RecordingWriter writer;
    for (int status : c.statuses) writer.writeHeader(status);
    std::size_t taken = writer.write("payload");
    writer.finish();
    EXPECT_EQ(writer.status(), c.sent);
    EXPECT_EQ(writer.body(), c.body);
    EXPECT_EQ(taken, c.body.size());
    EXPECT_EQ(writer.writeHeaderCalls(), c.statuses);
  }
}

}  // namespace
}  // namespace vantorel::testing
