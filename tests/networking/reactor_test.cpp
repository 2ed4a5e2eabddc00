// The server endpoint's reactors: connections spread over K threads, ids
// that never reach a newer connection, slow readers of large frames, and
// fresh frames for a reader that lags.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using std::chrono::milliseconds;

// Viewers spread over K reactors: each sends one message (which tells on
// which thread it was read), and each gets every broadcast whole and in order.
class ReactorSharding : public testing::TestWithParam<int> {};

TEST_P(ReactorSharding, EveryViewerGetsEveryBroadcastWholeAndInOrder) {
  const int reactors = GetParam();
  TestServer server(ServerSettings{2048, networking::kStallTimeout, reactors});
  std::mutex mutex;
  std::set<std::thread::id> readers;
  server.passiveReceive([&](networking::ClientData, Buffer buffer) {
    if (buffer.data() != nullptr) {
      std::lock_guard<std::mutex> lock(mutex);
      readers.insert(std::this_thread::get_id());
      server.received.add({{}, bytesOf(buffer), true});
    }
  });
  server.listenToClients([](networking::ClientData) { return true; });
  constexpr int kViewers = 12;
  std::vector<RawPeer> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.emplace_back(server.port());
    viewers.back().sendFrame({static_cast<unsigned char>(i)});
  }
  ASSERT_TRUE(server.waitForClients(kViewers));
  ASSERT_EQ(server.received.waitFor(kViewers).size(), static_cast<std::size_t>(kViewers));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(readers.size(), static_cast<std::size_t>(reactors));
  }
  constexpr std::uint32_t kFrames = 40;
  for (std::uint32_t number = 0; number < kFrames; ++number) {
    const std::size_t size = 1000 + 9000 * (number % 4);
    server.broadcast(std::make_shared<const Buffer>(numbered(number, size)));
    for (const RawPeer& viewer : viewers) {
      ASSERT_EQ(viewer.receiveFrame(), numbered(number, size)) << "frame " << number;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Reactors, ReactorSharding, testing::Values(1, 4));

// A socket number names the connection accepted with it: a sendTo for a
// viewer that has gone, from its departure callback or afterwards, never
// reaches the newer viewer that is given the same number.
TEST(StaleIds, AMessageForAGoneViewerNeverReachesTheNextOneWithItsNumber) {
  const Bytes greeting{'h', 'i'};
  const Bytes stale{'o', 'l', 'd'};
  TestServer server(ServerSettings{2048, networking::kStallTimeout, 1});
  server.passiveReceive([&](networking::ClientData client, Buffer buffer) {
    if (buffer.data() == nullptr) {
      server.sendTo(std::get<0>(client), Buffer(stale));  // from the departure callback
      server.received.add({client, {}, false});
    }
  });
  server.listenToClients([&](networking::ClientData client) {
    server.sendTo(std::get<0>(client), Buffer(greeting));
    server.accepted.add(std::get<0>(client));
    return true;
  });
  RawPeer first(server.port());
  ASSERT_EQ(first.receiveFrame(), greeting);
  const int number = server.accepted.waitFor(1).at(0);
  // Made before the number is free, so that none of them takes it.
  constexpr std::size_t kTries = 8;
  std::vector<RawPeer> later;
  for (std::size_t i = 0; i < kTries; ++i) {
    later.emplace_back(Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  }
  first.close();
  ASSERT_EQ(server.received.waitFor(1).size(), 1u);
  ASSERT_TRUE(server.waitForClients(0));
  ASSERT_TRUE(waitUntil([&] { return fcntl(number, F_GETFD) < 0; }));
  server.sendTo(number, Buffer(stale));  // after the departure

  // Each connection is accepted with the lowest free number: the old one
  // once any lower free numbers are taken.
  std::size_t reused = kTries;
  for (std::size_t i = 0; i < kTries && reused == kTries; ++i) {
    later[i].connectOpenSocket(server.port());
    if (server.accepted.waitFor(i + 2).at(i + 1) == number) {
      reused = i;
    }
  }
  ASSERT_LT(reused, kTries) << "the number was not reused";
  const RawPeer& next = later[reused];
  ASSERT_TRUE(server.waitForClients(static_cast<int>(reused) + 1));  // listed once cb returned
  server.broadcast(Buffer(Bytes{'b'}));
  EXPECT_EQ(next.receiveFrame(), greeting);
  EXPECT_EQ(next.receiveFrame(), Bytes{'b'}) << "a message for the old viewer arrived";
}

// A reader that takes a large frame slowly but steadily acknowledges bytes
// all along: it is never dropped, however long a frame takes beside the stall
// time, and gets whole frames.
TEST(SlowReader, OfLargeFramesIsNeverDroppedAndGetsThemWhole) {
  TestServer server(ServerSettings{2048, kShortStall, 1});
  server.start();
  const RawPeer reader = smallWindowPeer(server.port());
  ASSERT_TRUE(server.waitForClients(1));
  constexpr std::size_t kSize = 1 << 20;  // several stall times at this pace
  for (std::uint32_t number = 0; number < 2; ++number) {
    server.broadcast(std::make_shared<const Buffer>(numbered(number, kSize)));
  }
  std::vector<std::uint32_t> got;
  do {
    const Bytes head = reader.receive(kHeaderSize);
    ASSERT_EQ(head.size(), kHeaderSize) << "dropped after frames " << got.size();
    Bytes payload;
    while (payload.size() < kSize) {
      const Bytes part = reader.receive(std::min<std::size_t>(4096, kSize - payload.size()));
      ASSERT_FALSE(part.empty()) << "dropped within a frame";
      payload.insert(payload.end(), part.begin(), part.end());
      std::this_thread::sleep_for(milliseconds(4));  // about 1 MB/s
    }
    ASSERT_EQ(payload, numbered(numberOf(payload), kSize));
    got.push_back(numberOf(payload));
  } while (got.back() != 1);
  EXPECT_EQ(server.clients(), 1);
}

// A viewer that stops reading while frames keep coming finds, when it reads
// again, only what the kernel held for it (a few frames) and then the newest:
// little waits unsent per connection, and the next frame is chosen when the
// socket takes more.
TEST(LaggingViewer, CompletesRecentFramesAndSkipsTheRest) {
  TestServer server(ServerSettings{2048, kDeadline, 1});
  server.start();
  const RawPeer fast(server.port());
  Socket slowSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int window = 64 << 10;
  setsockopt(slowSocket.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  RawPeer slow(std::move(slowSocket));
  slow.connectOpenSocket(server.port());
  ASSERT_TRUE(server.waitForClients(2));
  constexpr std::uint32_t kFrames = 60;
  constexpr std::size_t kSize = 100 << 10;
  for (std::uint32_t number = 0; number < kFrames; ++number) {
    server.broadcast(std::make_shared<const Buffer>(numbered(number, kSize)));
    ASSERT_EQ(fast.receiveFrame(), numbered(number, kSize));
  }
  std::vector<std::uint32_t> got;
  do {
    const Bytes message = slow.receiveFrame();
    ASSERT_EQ(message.size(), kSize);
    ASSERT_EQ(message, numbered(numberOf(message), kSize));
    got.push_back(numberOf(message));
  } while (got.back() != kFrames - 1);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // The receive window (twice 64 KiB), the unsent limit (128 KiB) and the
  // frame under way: a handful of frames, then the newest.
  EXPECT_LE(got.size(), 8u) << "frames waited in the kernel: the latest frame did not win";
  const std::vector<networking::ViewerStats> stats = server.viewerStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].framesSkipped + got.size(), kFrames);
}

}  // namespace
