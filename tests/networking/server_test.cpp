// The server endpoint: lifecycle, connection callback, receive thread,
// sendTo, broadcast and the client list, with real viewers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "networking/TCPServer.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using networking::TCPServerAbstraction;

// The endpoint is already initialised, so a second call must leave the number of open descriptors
// as it is, even with the same port.
TEST(ServerLifecycle, InitializeTwiceOpensNothingMore) {
  TestServer server;
  const int before = openDescriptors();
  server.initialize("", server.port());
  EXPECT_EQ(openDescriptors(), before);
}

// An endpoint that was never initialised prints nothing, neither from finalize nor from its
// destructor. For a running one the two lines appear once, although finalize is called twice.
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
  // Adding 65536 leaves the low 16 bits unchanged: 65536 + 40000 = 105536 must listen on 40000.
  // The viewer connects to the plain port to prove it.
  server.initialize("", 65536 + reservation.port());
  std::atomic<int> accepted{0};
  server.listenToClients([&](networking::ClientData) { return ++accepted > 0; });
  RawPeer viewer(reservation.port());
  EXPECT_TRUE(waitUntil([&] { return server.clients() == 1; }));
  server.finalize();
}

// The viewer is declared outside the inner scope so that it outlives the server and can see its
// connection end. Unlike finalize, the destructor must print nothing.
TEST(ServerLifecycle, DestructionWithoutFinalizeStopsTheThreadsAndClosesEverySocket) {
  const int before = openDescriptors();
  RawPeer viewer;
  testing::internal::CaptureStdout();
  {
    PortReservation port;
    TCPServerAbstraction server(2048);
    server.initialize("", port.port());
    server.passiveReceive([](networking::ClientData, Buffer) {});
    server.listenToClients([&](networking::ClientData client) {
      // The callback sends before it returns true, so the server must allow sendTo to a connection
      // that it has not yet been told to keep.
      server.sendTo(std::get<0>(client), Buffer(Bytes{'h', 'i'}));
      return true;
    });
    viewer.connectTo(port.port());
    ASSERT_EQ(viewer.receiveFrame(), (Bytes{'h', 'i'}));
    server.broadcast(Buffer(pattern(5000)));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(viewer.seesEnd());
  EXPECT_EQ(openDescriptors(), before + 1);  // the viewer's own socket
}

// The first round uses the initialisation done by TestServer; the later ones call initialize again
// after finalize. The round number is in each message, so nothing left over from an earlier round
// can pass for a new one.
TEST(ServerLifecycle, RestartsAfterFinalizeOnTheSamePort) {
  TestServer server;
  for (unsigned char round = 0; round < 3; ++round) {
    if (round > 0) {
      server.initialize("", server.port());
    }
    server.start({'r', round});
    RawPeer viewer(server.port());
    EXPECT_EQ(viewer.receiveFrame(), (Bytes{'r', round}));
    ASSERT_TRUE(server.waitForClients(1));
    server.broadcast(Buffer(Bytes{'b', round}));
    EXPECT_EQ(viewer.receiveFrame(), (Bytes{'b', round}));
    viewer.sendAll(frame({round}));
    // The record of received messages is not emptied between rounds, so round 2 waits for the
    // third item and looks at the last.
    EXPECT_EQ(server.received.waitFor(round + 1u).back().bytes, Bytes{round});
    testing::internal::CaptureStdout();
    server.finalize();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before join\nafter join\n");
    EXPECT_TRUE(viewer.seesEnd());
    EXPECT_EQ(server.clients(), 0);
  }
}

using ServerDeathTest = testing::Test;

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test program,
// and matches the pattern against what the child wrote to stderr.
TEST_F(ServerDeathTest, SetupFailuresReportAndExitWithStatusOne) {
  PortReservation free;
  EXPECT_EXIT(TCPServerAbstraction(2048).initialize("nosuchif0", free.port()),
              testing::ExitedWithCode(1), "setsockopt: ");
  // A socket bound without SO_REUSEPORT keeps the port from the endpoint.
  const RawListener taken;
  EXPECT_EXIT(TCPServerAbstraction(2048).initialize("", taken.port()), testing::ExitedWithCode(1),
              "bind failed: Address already in use");
}

// Both servers are created inside the statement, so they live in the child process only. The first
// has to get through initialize, since the port is merely reserved until then.
TEST_F(ServerDeathTest, SecondServerOnABusyPortIsRefused) {
  PortReservation port;
  EXPECT_EXIT(
      {
        TCPServerAbstraction first(2048);
        first.initialize("", port.port());
        TCPServerAbstraction second(2048);
        second.initialize("", port.port());
      },
      testing::ExitedWithCode(1), "bind failed: Address already in use");
}

// The second pair of callbacks would count each call. One connection and one message pass through
// the server, so a replaced or added callback would show up in secondCalls.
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

// Broadcasts run without a pause while 20 viewers join, which gives an image many chances to slip
// in first. The viewers read only afterwards, and only the first frame of each matters.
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
    // Waiting for each viewer to be listed makes sure that it joined while broadcasts were still
    // running.
    ASSERT_TRUE(server.waitForClients(i + 1));
  }
  done = true;
  broadcaster.join();
  for (const RawPeer& viewer : viewers) {
    EXPECT_EQ(viewer.receiveFrame(), greeting);
  }
}

// The viewer sends a frame although it will be refused. Neither that frame nor its departure may
// reach the receive callback, so the record must stay empty.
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
  // An empty frame and a 10000-byte frame go out in one send, so the server has to find the
  // boundary between them itself.
  Bytes stream = frame({});
  const Bytes second = frame(payload);
  stream.insert(stream.end(), second.begin(), second.end());
  viewer.sendAll(stream);
  server.received.waitFor(2);
  viewer.close();
  // The record is read below without waiting, so the test relies on the closing callback having
  // been made by the time the viewer leaves the list.
  ASSERT_TRUE(server.waitForClients(0));

  const std::vector<Received> received = server.received.items();
  ASSERT_EQ(received.size(), 3u);
  // An empty message and a departure look the same to the callback: no bytes and no block. Here
  // only their positions, first and last, tell them apart.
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

// A running server with three listed viewers.
class ThreeViewers : public testing::Test {
 protected:
  // The viewers connect one after another, so viewers[0] belongs to the first accepted socket and
  // to the first entry of the statistics. Tests below rely on that order.
  void SetUp() override {
    server.start();
    for (auto& viewer : viewers) {
      viewer.connectTo(server.port());
    }
    ASSERT_TRUE(server.waitForClients(3));
  }
  TestServer server;
  RawPeer viewers[3];
};

// The broadcast follows the abort at once, so the server may not have noticed the loss yet. Either
// way the other two must get the message, and the lost viewer must cause one callback without a
// block.
TEST_F(ThreeViewers, BroadcastReachesTheOthersAndAGoneViewerIsDropped) {
  viewers[1].abort();
  const Bytes message = pattern(3000);
  server.broadcast(Buffer(message));
  for (const RawPeer* viewer : {&viewers[0], &viewers[2]}) {
    EXPECT_EQ(viewer->receiveFrame(), message);
  }
  EXPECT_TRUE(server.waitForClients(2));
  const std::vector<Received> received = server.received.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_FALSE(received[0].hasBlock);
}

TEST_F(ThreeViewers, SendToAnUnlistedSocketSendsAndMarksNothing) {
  // Neither end of this pair was accepted by the server, so sendTo has no listed viewer to match
  // it with, but must still write a whole frame.
  auto [near, far] = loopbackPair();
  server.sendTo(near.fd(), Buffer(Bytes{5, 6}));
  EXPECT_EQ(far.receiveFrame(), (Bytes{5, 6}));
  far.abort();
  // The peer is gone, so these sends run into a dead connection. That must not be charged to any
  // listed viewer, and the count stays at 3.
  for (int i = 0; i < 100; ++i) {
    server.sendTo(near.fd(), Buffer(pattern(3000)));
  }
  EXPECT_EQ(server.clients(), 3);
}

// A payload that tells its kind and number: sendTo ('s') or broadcast ('b').
Bytes numbered(unsigned char kind, int number) {
  Bytes bytes = pattern(20000);
  bytes[0] = kind;
  // One byte holds the number, so it is unique only up to 255; the test below uses 0 to 99.
  bytes[1] = static_cast<unsigned char>(number);
  return bytes;
}

TEST_F(ThreeViewers, SendToIsNeverSkippedAndEverythingArrivesInOrder) {
  const int target = server.accepted.waitFor(3).at(0);
  const RawPeer& viewer = viewers[0];
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    server.sendTo(target, Buffer(numbered('s', i)));
    server.broadcast(Buffer(numbered('b', i)));
  }
  int nextSent = 0;
  int lastBroadcast = -1;
  // The loop ends only when all 100 direct messages and broadcast 99 have arrived, so the last
  // broadcast must not be skipped.
  while (nextSent < kRounds || lastBroadcast < kRounds - 1) {
    const Bytes message = viewer.receiveFrame();
    ASSERT_EQ(message.size(), 20000u);
    const int number = message[1];
    if (message[0] == 's') {
      // A direct message must carry exactly the next number, since none may be missing.
      ASSERT_EQ(number, nextSent++);
    } else {
      ASSERT_GT(number, lastBroadcast);
      // Broadcasts may jump, for example from 3 to 7, but never repeat or go back. Broadcast 7 was
      // queued after direct message 7, so nextSent must already be 8 or more.
      ASSERT_LT(number, nextSent) << "a broadcast overtook a message sent before it";
      lastBroadcast = number;
    }
    ASSERT_EQ(message, numbered(message[0], number));
  }
}

TEST_F(ThreeViewers, ViewerStatsDescribeEveryListedViewer) {
  // Taken after SetUp has seen all three viewers listed, so no connection time may be later than
  // this.
  const auto before = std::chrono::system_clock::now();
  server.broadcast(Buffer(pattern(1000)));
  for (const RawPeer& viewer : viewers) {
    ASSERT_EQ(viewer.receiveFrame(), pattern(1000));
  }
  // The reactor counts a write when the call returns, which may be after
  // the viewer has read the bytes.
  std::vector<networking::ViewerStats> stats;
  EXPECT_TRUE(waitUntil([&] {
    stats = server.viewerStats();
    return std::all_of(stats.begin(), stats.end(), [](const networking::ViewerStats& viewer) {
      return viewer.bytesQueued == 0;
    });
  }));
  ASSERT_EQ(stats.size(), 3u);
  for (std::size_t i = 0; i < stats.size(); ++i) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // The viewer's own local port is the one that the server sees as the remote port. It is stored
    // in network byte order, hence the ntohs.
    getsockname(viewers[i].fd(), reinterpret_cast<sockaddr*>(&local), &size);
    EXPECT_EQ(stats[i].address, "127.0.0.1");
    EXPECT_EQ(stats[i].port, ntohs(local.sin_port));
    EXPECT_LE(stats[i].connectedSince, before);
    EXPECT_EQ(stats[i].framesSent, 1u);
    EXPECT_EQ(stats[i].framesSkipped, 0u);
    // The 1000 bytes of payload plus a frame header of 6 bytes.
    EXPECT_EQ(stats[i].bytesSent, 1006u);
    EXPECT_EQ(stats[i].bytesQueued, 0u);
  }
}

TEST_F(ThreeViewers, ReceiveFromReadsOneFrameOfAnUnservedSocketOnly) {
  auto [near, far] = loopbackPair();
  Bytes stream = frame({1, 2});
  const Bytes next = frame({3});
  stream.insert(stream.end(), next.begin(), next.end());
  far.sendAll(stream);
  // Two frames are waiting in the socket. The first call must stop at the end of its frame, or the
  // second would not find the 3.
  EXPECT_EQ(bytesOf(server.receiveFrom(near.fd())), (Bytes{1, 2}));
  EXPECT_EQ(bytesOf(server.receiveFrom(near.fd())), Bytes{3});
  far.close();
  EXPECT_EQ(server.receiveFrom(near.fd()).data(), nullptr);

  const int served = server.accepted.waitFor(3).at(0);
  viewers[0].sendAll(frame({4}));
  // The server reads this socket itself, so receiveFrom must return an empty buffer and leave the
  // frame to the receive callback, which gets it below.
  EXPECT_EQ(server.receiveFrom(served).data(), nullptr);
  const std::vector<Received> received = server.received.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, Bytes{4});
}

// The limit is inclusive: 1001 bytes are refused and 1000 go through. Both forms of broadcast are
// tried, and the first frame that each viewer reads is the permitted one, so the refused calls
// sent nothing.
TEST_F(ThreeViewers, OversizedPayloadsAreRefusedAndNothingIsSent) {
  server.setMaxFrameLength(1000);
  EXPECT_EQ(server.maxFrameLength(), 1000u);
  const Buffer tooLong(pattern(1001));
  EXPECT_THROW(server.broadcast(tooLong), networking::FrameTooLongError);
  EXPECT_THROW(server.broadcast(std::make_shared<const Buffer>(tooLong)), std::length_error);
  server.broadcast(Buffer(pattern(1000)));
  for (const RawPeer& viewer : viewers) {
    EXPECT_EQ(viewer.receiveFrame(), pattern(1000));
  }
  EXPECT_EQ(server.clients(), 3);
}

}  // namespace
