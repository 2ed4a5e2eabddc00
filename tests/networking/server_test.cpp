// The server endpoint: lifecycle, connection callback, receive thread,
// sendTo, broadcast and the client list, with real viewers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "networking/TCPServer.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using networking::TCPServerAbstraction;

TEST(ServerLifecycle, InitializeTwiceOpensNothingMore) {
  TestServer server;
  const int before = openDescriptors();
  server.initialize("", server.port());
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ServerLifecycle, FinalizePrintsItsLinesOnceAndOnlyWhenInitialised) {
  testing::internal::CaptureStdout();
  {
    TCPServerAbstraction idle(2048);
    idle.finalize();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  TestServer server;
  server.passiveReceive([](networking::ClientData, Buffer) {});
  testing::internal::CaptureStdout();
  server.finalize();
  server.finalize();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "before join\nafter join\n");
}

TEST(ServerLifecycle, PortIsTakenModulo65536) {
  PortReservation reservation;
  TCPServerAbstraction server(2048);
  server.initialize("", 65536 + reservation.port());
  std::atomic<int> accepted{0};
  server.listenToClients([&](networking::ClientData) { return ++accepted > 0; });
  RawPeer viewer(reservation.port());
  EXPECT_TRUE(waitUntil([&] { return server.clients() == 1; }));
  server.finalize();
}

using ServerDeathTest = testing::Test;

TEST_F(ServerDeathTest, SetupFailuresReportAndExitWithStatusOne) {
  PortReservation free;
  EXPECT_EXIT(TCPServerAbstraction(2048).initialize("nosuchif0", free.port()),
              testing::ExitedWithCode(1), "setsockopt: ");
  // A socket bound without SO_REUSEPORT keeps the port from the endpoint.
  const RawListener taken;
  EXPECT_EXIT(TCPServerAbstraction(2048).initialize("", taken.port()), testing::ExitedWithCode(1),
              "bind failed: Address already in use");
}

TEST(ServerThreads, SecondStartIsIgnoredAndItsCallbackNeverCalled) {
  TestServer server;
  server.start({'h', 'i'});
  std::atomic<int> secondCalls{0};
  server.listenToClients([&](networking::ClientData) { return ++secondCalls > 0; });
  server.passiveReceive([&](networking::ClientData, Buffer) { ++secondCalls; });
  RawPeer viewer(server.port());
  EXPECT_EQ(viewer.receiveFrame(), (Bytes{'h', 'i'}));
  viewer.sendAll(frame({1}));
  EXPECT_EQ(server.received.waitFor(1).size(), 1u);
  EXPECT_EQ(secondCalls, 0);
}

TEST(ServerThreads, GreetingAlwaysPrecedesBroadcasts) {
  TestServer server;
  const Bytes greeting{'s', 'i', 'z', 'e'};
  server.start(greeting);
  std::atomic<bool> done{false};
  std::thread broadcaster([&] {
    while (!done) {
      server.broadcast(Buffer(Bytes{'i', 'm', 'g'}));
    }
  });
  std::vector<RawPeer> viewers;
  for (int i = 0; i < 20; ++i) {
    viewers.emplace_back(server.port());
    ASSERT_TRUE(server.waitForClients(i + 1));
  }
  done = true;
  broadcaster.join();
  for (const RawPeer& viewer : viewers) {
    EXPECT_EQ(viewer.receiveFrame(), greeting);
  }
}

TEST(ServerThreads, RefusedConnectionIsNeverListedAndIsClosed) {
  TestServer server;
  server.start({}, [](int) { return false; });
  RawPeer viewer(server.port());
  viewer.sendAll(frame({1, 2}));
  EXPECT_TRUE(viewer.seesEnd());
  server.broadcast(Buffer(Bytes{3}));
  EXPECT_EQ(server.clients(), 0);
  EXPECT_TRUE(server.received.items().empty());
}

TEST(ServerThreads, ViewerMessagesArriveInOrderAndClosingGivesOneEmptyCallback) {
  TestServer server;
  server.start();
  RawPeer viewer(server.port());
  ASSERT_TRUE(server.waitForClients(1));
  const Bytes payload = pattern(10000);
  Bytes stream = frame({});
  const Bytes second = frame(payload);
  stream.insert(stream.end(), second.begin(), second.end());
  viewer.sendAll(stream);
  server.received.waitFor(2);
  viewer.close();
  ASSERT_TRUE(server.waitForClients(0));

  const std::vector<Received> received = server.received.items();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_TRUE(received[0].bytes.empty());
  EXPECT_FALSE(received[0].hasBlock);
  EXPECT_EQ(received[1].bytes, payload);
  EXPECT_TRUE(received[2].bytes.empty());
  EXPECT_FALSE(received[2].hasBlock);
  for (const Received& message : received) {
    EXPECT_EQ(std::get<1>(message.client), 0);
    EXPECT_TRUE(std::get<2>(message.client));
  }
}

TEST(ServerThreads, FinalizeClosesTheViewersSockets) {
  TestServer server;
  server.start();
  RawPeer viewer(server.port());
  ASSERT_TRUE(server.waitForClients(1));
  server.finalize();
  EXPECT_TRUE(viewer.seesEnd());
}

// Only the accept thread runs, so that the test alone decides when the list
// is cleaned up.
class ServerWithoutReceiveThread : public testing::Test {
 protected:
  void SetUp() override {
    server.listenToClients([](networking::ClientData) { return true; });
    for (auto& viewer : viewers) {
      viewer.connectTo(server.port());
    }
    ASSERT_TRUE(server.waitForClients(3));
  }
  TestServer server;
  RawPeer viewers[3];
};

TEST_F(ServerWithoutReceiveThread, BroadcastSkipsAGoneViewerThatCountsUntilCleanUp) {
  viewers[1].abort();
  const Bytes message = pattern(3000);
  int broadcasts = 0;
  bool countedUntilCleanUp = true;
  while (broadcasts < 1000) {
    server.broadcast(Buffer(message));
    ++broadcasts;
    countedUntilCleanUp = countedUntilCleanUp && server.clients() == 3;
    server._cleanUp();
    if (server.clients() == 2) {
      break;
    }
  }
  EXPECT_TRUE(countedUntilCleanUp);
  ASSERT_EQ(server.clients(), 2);
  for (const RawPeer* viewer : {&viewers[0], &viewers[2]}) {
    for (int i = 0; i < broadcasts; ++i) {
      ASSERT_EQ(viewer->receiveFrame(), message);
    }
  }
}

TEST_F(ServerWithoutReceiveThread, SendToAnUnlistedSocketSendsAndMarksNothing) {
  auto [near, far] = loopbackPair();
  server.sendTo(near.fd(), Buffer(Bytes{5, 6}));
  EXPECT_EQ(far.receiveFrame(), (Bytes{5, 6}));
  far.abort();
  for (int i = 0; i < 100; ++i) {
    server.sendTo(near.fd(), Buffer(pattern(3000)));
  }
  server._cleanUp();
  EXPECT_EQ(server.clients(), 3);
}

}  // namespace
