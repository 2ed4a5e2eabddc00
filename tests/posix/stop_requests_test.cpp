#include "posix/StopRequests.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

class StopRequestsTest : public testing::TestWithParam<int> {};

TEST(StopRequests, NothingRequestedWaitsOutItsLimit) {
  posix::StopRequests stop;
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(stop.awaited(milliseconds(20)));
}

TEST(StopRequests, ARequestFromAnotherThreadEndsAWaitWithoutLimit) {
  posix::StopRequests stop;
  std::thread requester([&] { stop.request(); });
  EXPECT_TRUE(stop.awaited(milliseconds(-1)));
  requester.join();
  EXPECT_TRUE(stop.requested()) << "a request once seen stays seen";
}

// The signal is raised in this thread, where the stop requests block it: it
// stays pending until the signalfd reads it, and no handler ends the test.
TEST_P(StopRequestsTest, AStopSignalIsARequest) {
  posix::StopRequests stop;
  ASSERT_EQ(raise(GetParam()), 0);
  EXPECT_TRUE(stop.awaited(milliseconds(-1)));
  EXPECT_TRUE(stop.requested());
  // Reading it leaves no pending signal to the tests that follow.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, GetParam());
  const timespec now{};
  EXPECT_EQ(sigtimedwait(&set, nullptr, &now), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopRequestsTest, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& row) {
                           return row.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

}  // namespace
