// The headless viewer's turns: how long they wait, and that a stop ends them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Client.hpp"
#include "Screen.hpp"
#include "posix/StopRequests.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(HeadlessScreen, PausesForTheWholePauseUntilAStopEndsIt) {
  posix::StopRequests stop;
  Screen screen(nullptr, stop);
  Client client;
  auto start = steady_clock::now();
  EXPECT_TRUE(screen.pause(client, milliseconds(60)));
  EXPECT_GE(steady_clock::now() - start, milliseconds(60));
  // Not connected: nothing to wait for.
  EXPECT_TRUE(screen.whileAlive(client));

  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(20));
    stop.request();
  });
  start = steady_clock::now();
  EXPECT_FALSE(screen.pause(client, milliseconds(60000)));
  EXPECT_LT(steady_clock::now() - start, milliseconds(30000));
  stopper.join();
  EXPECT_FALSE(screen.turn(client));
  EXPECT_FALSE(screen.pause(client, milliseconds(60000)));
}

}  // namespace
