// How the endpoints hold up: idle threads, many viewers, descriptors, failed
// accepts, viewers that stall or break the protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "networking/TCPClient.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using std::chrono::milliseconds;

milliseconds processCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(now.tv_sec) +
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

// CPU time that the process uses while the calling thread sleeps for window.
milliseconds cpuTimeWhileIdle(milliseconds window) {
  const milliseconds before = processCpuTime();
  std::this_thread::sleep_for(window);
  return processCpuTime() - before;
}

// A threshold far above what blocked threads use in the window and far below
// what one spinning thread uses.
constexpr milliseconds kIdleWindow{500};
constexpr milliseconds kIdleCpuLimit{100};

TEST(IdleEndpoints, UseNextToNoCpuAndFinalizePromptly) {
  TestServer server;
  server.start({'h', 'i'});
  networking::TCPClientAbstraction client(2048);
  client.initialize("127.0.0.1", server.port());
  ASSERT_EQ(bytesOf(client.receive()), (Bytes{'h', 'i'}));
  client.passiveReceive([](int, Buffer) {});
  ASSERT_TRUE(server.waitForClients(1));

  EXPECT_LT(cpuTimeWhileIdle(kIdleWindow), kIdleCpuLimit);
  EXPECT_TRUE(finishesWithin([&] { client.finalize(); }, networking::kStallTimeout));
  EXPECT_TRUE(finishesWithin([&] { server.finalize(); }, networking::kStallTimeout));
}

// Raises the soft descriptor limit to needed; false when the hard limit is lower.
bool allowDescriptors(rlim_t needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) {
    return true;
  }
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    return false;
  }
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ManyViewers, MoreThan1024AreAllServed) {
  constexpr int kViewers = 1100;
  // Both ends of every connection live in this process.
  constexpr rlim_t kNeeded = 2 * kViewers + 100;
  if (!allowDescriptors(kNeeded)) {
    GTEST_SKIP() << "needs " << kNeeded << " descriptors, above this process's hard limit";
  }
  TestServer server;
  server.start();
  // One at a time: the listening backlog is short, and a burst of connections
  // beyond it waits for the system's handshake retries.
  std::vector<RawPeer> viewers(kViewers);
  for (int i = 0; i < kViewers; ++i) {
    viewers[i].connectTo(server.port());
    ASSERT_TRUE(server.waitForClients(i + 1));
  }

  const Bytes message = pattern(1000);
  server.broadcast(Buffer(message));
  for (const RawPeer& viewer : viewers) {
    ASSERT_EQ(viewer.receiveFrame(), message);
  }
  viewers.back().sendAll(frame({42}));
  const std::vector<Received> received = server.received.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, Bytes{42});
  EXPECT_GE(std::get<0>(received[0].client), 1024);
}

TEST(Descriptors, NoneKeptAfterAThousandViewersCameAndWent) {
  const int beforeServer = openDescriptors();
  {
    const Bytes greeting{'h', 'i'};
    std::atomic<int> offers{0};
    TestServer server;
    server.start(greeting, [&](int) { return ++offers % 3 != 0; });  // every third refused
    const int running = openDescriptors();
    // Broadcasts run meanwhile: a socket closed while a broadcast could still
    // write to its number would hand a newcomer an image before its greeting.
    std::atomic<bool> done{false};
    std::thread broadcaster([&] {
      while (!done) {
        server.broadcast(Buffer(Bytes{'i', 'm', 'g'}));
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    for (int cycle = 0; cycle < 1000; ++cycle) {
      RawPeer viewer(server.port());
      ASSERT_EQ(viewer.receiveFrame(), greeting) << "cycle " << cycle;
      viewer.close();
    }
    done = true;
    broadcaster.join();
    EXPECT_TRUE(waitUntil([&] { return server.clients() == 0 && openDescriptors() == running; }));
  }
  EXPECT_EQ(openDescriptors(), beforeServer);
}

TEST(AcceptFailures, RunningOutOfDescriptorsIsSurvivedWithoutSpinning) {
  TestServer server;
  server.start({'h', 'i'});
  RawPeer viewer(Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  rlimit original{};
  getrlimit(RLIMIT_NOFILE, &original);
  const int lowestFree = dup(0);
  close(lowestFree);
  rlimit exhausted = original;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);  // every lower number is in use
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  viewer.connectOpenSocket(server.port());
  const milliseconds cpu = cpuTimeWhileIdle(kIdleWindow);
  const int listedMeanwhile = server.clients();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);

  EXPECT_EQ(listedMeanwhile, 0);
  EXPECT_LT(cpu, kIdleCpuLimit);
  EXPECT_EQ(viewer.receiveFrame(), (Bytes{'h', 'i'}));
  EXPECT_TRUE(server.waitForClients(1));
}

// A running server with two listed viewers.
class TwoViewers : public testing::Test {
 protected:
  void SetUp() override {
    server.start();
    first.connectTo(server.port());
    second.connectTo(server.port());
    ASSERT_TRUE(server.waitForClients(2));
  }
  TestServer server;
  RawPeer first;
  RawPeer second;
};

TEST_F(TwoViewers, ViewerThatStopsReadingIsDroppedWhileOthersGetEverything) {
  const RawPeer& stalled = first;
  const RawPeer& reader = second;

  // More than the socket buffers of the stalled connection can hold.
  constexpr int kMessages = 32;
  const Bytes message = pattern(1 << 20);
  std::vector<Bytes> got;
  std::thread reading([&] {
    for (int i = 0; i < kMessages; ++i) {
      got.push_back(reader.receiveFrame());
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    server.broadcast(Buffer(message));
  }
  reading.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (const Bytes& bytes : got) {
    ASSERT_EQ(bytes, message);
  }
  EXPECT_TRUE(server.waitForClients(1));
  EXPECT_TRUE(stalled.seesEnd());
}

TEST_F(TwoViewers, HalfAFrameDropsItsSenderWithoutHoldingUpOthers) {
  const RawPeer& half = first;
  const RawPeer& other = second;
  half.sendAll(halfFrame());
  other.sendAll(frame({1, 2, 3}));

  const std::vector<Received> received = server.received.waitFor(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_THAT((std::vector<Bytes>{received[0].bytes, received[1].bytes}),
              testing::UnorderedElementsAre(Bytes{}, Bytes{1, 2, 3}));
  EXPECT_TRUE(server.waitForClients(1));
  EXPECT_TRUE(half.seesEnd());
}

TEST(HalfFrames, FinalizeReturnsPromptlyWithAHalfFramePending) {
  TestServer server;
  server.start();
  RawPeer half(server.port());
  ASSERT_TRUE(server.waitForClients(1));
  half.sendAll(halfFrame());
  // Lets the receive thread enter the frame; finalize must be prompt either way.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(finishesWithin([&] { server.finalize(); }, networking::kStallTimeout / 2));
}

TEST_F(TwoViewers, OversizedHeaderDropsOnlyItsSender) {
  const RawPeer& violator = first;
  const RawPeer& other = second;
  violator.sendAll(header(networking::kMaxFrameLength + 1));

  EXPECT_TRUE(violator.seesEnd());
  EXPECT_TRUE(server.waitForClients(1));
  const std::vector<Received> received = server.received.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].bytes.empty());
  server.broadcast(Buffer(Bytes{7}));
  EXPECT_EQ(other.receiveFrame(), Bytes{7});
}

}  // namespace
