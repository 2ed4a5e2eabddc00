// What a server endpoint lets its peers make it hold: the longest frame it
// takes from them, a frame that stops coming, all unfinished frames
// together, and the number of clients at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support.hpp"

namespace {

using namespace nettest;  // NOLINT(google-build-using-namespace)
using std::chrono::milliseconds;

// The header of a frame of length bytes and the first sent bytes of it.
Bytes startOfFrame(std::uint32_t length, std::size_t sent) {
  Bytes bytes = header(length);
  bytes.resize(bytes.size() + sent, 3);
  return bytes;
}

TEST(IncomingFrameLength, DropsAPeerAnnouncingMoreWhileFramesOutGoBeyondIt) {
  TestServer server;
  server.setMaxIncomingFrameLength(1024);
  server.start();
  const RawPeer within(server.port());
  const RawPeer beyond(server.port());
  ASSERT_TRUE(server.waitForClients(2));
  within.sendAll(frame(Bytes(1024, 5)));
  beyond.sendAll(header(1025));
  EXPECT_TRUE(beyond.seesEnd());
  // In either order: the two connections have reactors of their own.
  const std::vector<Received> received = server.received.waitFor(2);
  ASSERT_EQ(received.size(), 2u);
  const auto message = std::find_if(received.begin(), received.end(),
                                    [](const Received& item) { return item.hasBlock; });
  ASSERT_NE(message, received.end());
  EXPECT_EQ(message->bytes, Bytes(1024, 5));
  EXPECT_TRUE(server.waitForClients(1));  // the other went
  server.broadcast(networking::Buffer(Bytes(4096, 9)));
  EXPECT_EQ(within.receiveFrame(), Bytes(4096, 9));
}

TEST(IncomingStall, DropsAPeerWhoseFrameStopsComingAndKeepsOneThatKeepsSending) {
  ServerSettings settings;
  settings.stallTimeout = kShortStall;
  TestServer server(settings);
  server.start();
  const RawPeer stopped(server.port());
  const RawPeer steady(server.port());
  ASSERT_TRUE(server.waitForClients(2));
  stopped.sendAll(halfFrame());
  const Bytes head = header(20);
  steady.sendAll(head);
  const auto start = std::chrono::steady_clock::now();
  // A byte every third of the stall time: it never stalls.
  for (int n = 0; n < 20; ++n) {
    steady.sendAll({static_cast<unsigned char>(n)});
    std::this_thread::sleep_for(kShortStall / 3);
    if (n == 10) {
      EXPECT_TRUE(stopped.seesEnd(milliseconds(0))) << "after " << since(start).count() << " ms";
    }
  }
  EXPECT_TRUE(server.waitForClients(1));
  const std::vector<Received> received = server.received.waitFor(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[0].hasBlock);
  EXPECT_EQ(received[1].bytes.size(), 20u);
}

TEST(IncomingBudget, DropsThePeerWhoseFrameBeganFirstPastIt) {
  ServerSettings settings;
  settings.reactors = 1;
  settings.incomingBudget = 50 * 1024;
  TestServer server(settings);
  server.start();
  std::vector<RawPeer> peers(3);
  for (RawPeer& peer : peers) {
    peer.connectTo(server.port());
  }
  ASSERT_TRUE(server.waitForClients(3));
  // Each holds a block of 20 KiB: the third goes past the budget.
  for (RawPeer& peer : peers) {
    peer.sendAll(startOfFrame(20 * 1024, 1000));
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(peers[0].seesEnd());
  EXPECT_TRUE(server.waitForClients(2));
  EXPECT_FALSE(peers[1].seesEnd(milliseconds(100)));
  EXPECT_FALSE(peers[2].seesEnd(milliseconds(0)));
}

TEST(MaxClients, ClosesConnectionsPastItAtOnceAndCountsThem) {
  TestServer server;
  server.setMaxClients(3);
  const Bytes greeting{'h', 'i'};
  server.start(greeting);
  std::vector<RawPeer> kept(3);
  for (RawPeer& peer : kept) {
    peer.connectTo(server.port());
    ASSERT_EQ(peer.receiveFrame(), greeting);
  }
  std::vector<RawPeer> refused(2);
  for (RawPeer& peer : refused) {
    peer.connectTo(server.port());
    EXPECT_TRUE(peer.seesEnd());
  }
  EXPECT_EQ(server.refusedClients(), 2u);
  EXPECT_EQ(server.clients(), 3);
  kept[0].close();
  ASSERT_TRUE(server.waitForClients(2));
  RawPeer later(server.port());
  EXPECT_EQ(later.receiveFrame(), greeting);
}

}  // namespace
