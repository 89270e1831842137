// The pause after failed accepts: doubling from 5 ms to 1 s, and started
// again only by a connection accepted after the latest pause began.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/httpd/listener.hpp"

namespace vantorel::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = AcceptPause::Clock;

TEST(AcceptPause, DoublesUntilAnAcceptBegunAfterThePauseSucceeds) {
  AcceptPause pause;
  Clock::time_point beforeFailure = Clock::now();
  EXPECT_EQ(pause.after(":8080", "too many open files"), 5ms);
  // Taken by an accept begun before the failure: it says nothing.
  pause.reset(beforeFailure);
  std::this_thread::sleep_for(6ms);
  EXPECT_EQ(pause.after(":8080", "too many open files"), 10ms);
  // Begun after the pause began, in the middle of it: a descriptor was free
  // since, and the next pause is the first again.
  pause.reset(Clock::now());
  EXPECT_EQ(pause.after(":8080", "too many open files"), 5ms);
}

}  // namespace
}  // namespace vantorel::httpd
