// How the endpoints hold up: idle threads, many viewers, descriptors, failed
// accepts, viewers that stall, read slowly, trickle or break the protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "networking/TCPClient.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using std::chrono::milliseconds;

// Reads the clock that sums the CPU time of all threads of the process, not just the caller's, so
// work done by the endpoints' own threads shows up in the difference of two readings. The cast
// drops fractions: 1 s and 234999999 ns give 1234 ms.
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

// Server and client share this process, so one CPU measurement covers the threads of both. The
// client is finalized first, while its server is still up, and then the server; each has one stall
// timeout to finish.
TEST(IdleEndpoints, UseNextToNoCpuAndFinalizePromptly) {
  TestServer server;
  server.start({'h', 'i'});
  networking::TCPClientAbstraction client(2048);
  client.initialize("127.0.0.1", server.port());
  // The greeting is taken with a direct receive before passiveReceive installs its callback, so it
  // is returned here and proves the connection works before the idle period is measured.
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
  // An infinite hard limit is tested by name, so the result does not hang on which number the
  // platform uses for it.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    return false;
  }
  // Only the soft limit changes; the hard limit goes back as it was read, which needs no
  // privilege. Nothing lowers the soft limit again here, so it stays raised for whatever runs
  // later in the process.
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// 1024 is the number of descriptors an fd_set holds on Linux. The test pushes the server's sockets
// past that number and then checks both directions: a broadcast to every viewer, and a message
// from the last one.
TEST(ManyViewers, MoreThan1024AreAllServed) {
  constexpr int kViewers = 1100;
  // Both ends of every connection live in this process.
  constexpr rlim_t kNeeded = 2 * kViewers + 100;
  // 2 * 1100 + 100 makes 2300 descriptors: two per connection and 100 for everything else that the
  // process has open. A machine that cannot grant them skips the test instead of failing it.
  if (!allowDescriptors(kNeeded)) {
    GTEST_SKIP() << "needs " << kNeeded << " descriptors, above this process's hard limit";
  }
  TestServer server;
  server.start();
  // One at a time: the listening backlog is short, and a burst of connections
  // beyond it waits for the system's handshake retries.
  std::vector<RawPeer> viewers(kViewers);
  for (int i = 0; i < kViewers; ++i) {
    viewers[static_cast<std::size_t>(i)].connectTo(server.port());
    ASSERT_TRUE(server.waitForClients(i + 1));
  }

  const Bytes message = pattern(1000);
  server.broadcast(Buffer(message));
  for (const RawPeer& viewer : viewers) {
    ASSERT_EQ(viewer.receiveFrame(), message);
  }
  // The last viewer is chosen because its server-side socket was opened when over 2000 descriptors
  // were already in use. The system hands out the lowest free number, so this one has to lie above
  // 1023, which the final check confirms.
  viewers.back().sendAll(frame({42}));
  const std::vector<Received> received = server.received.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, Bytes{42});
  EXPECT_GE(std::get<0>(received[0].client), 1024);
}

// Unlike the test above, nothing waits between connections: all 2000 are started without blocking,
// and one poll loop then collects the greetings. Connections that overflow the backlog depend on
// the system's retries, so greetings may come late and in any order.
TEST(ManyViewers, TwoThousandConnectingAtOnceAreAllGreeted) {
  constexpr std::size_t kViewers = 2000;
  constexpr rlim_t kNeeded = 2 * kViewers + 100;
  if (!allowDescriptors(kNeeded)) {
    GTEST_SKIP() << "needs " << kNeeded << " descriptors, above this process's hard limit";
  }
  TestServer server;
  const Bytes greeting{'h', 'e', 'l', 'l', 'o'};
  server.start(greeting);
  const Bytes expected = frame(greeting);
  std::vector<Socket> viewers;
  std::vector<pollfd> waiting;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < kViewers; ++i) {
    viewers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // On a non-blocking socket connect normally returns -1 with EINPROGRESS while the handshake
    // goes on; 0 means that it finished at once. Any other error is a real failure.
    const int result =
        connect(viewers.back().fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << "viewer " << i;
    // Entry i of waiting, viewers and got belongs to the same viewer, so finished entries are
    // disabled in place and never erased.
    waiting.push_back({viewers.back().fd(), POLLIN, 0});
  }
  std::vector<Bytes> got(kViewers);
  std::size_t greeted = 0;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (greeted < kViewers && std::chrono::steady_clock::now() < end) {
    // The 100 ms limit brings control back to the loop condition even when nothing arrives, so the
    // deadline is noticed.
    if (poll(waiting.data(), waiting.size(), 100) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < kViewers; ++i) {
      // poll skips entries with a negative descriptor and clears their revents, which is how
      // finished viewers drop out. Errors and hang-ups are reported without being asked for, so
      // any non-zero revents leads to the recv that tells them apart.
      if (waiting[i].revents == 0 || waiting[i].fd < 0) {
        continue;
      }
      unsigned char bytes[64];
      const ssize_t count = recv(waiting[i].fd, bytes, sizeof bytes, 0);
      // A closed or failed connection is given up without being counted, so greeted stays below
      // kViewers and the loop runs on to the deadline.
      if (count <= 0) {
        waiting[i].fd = -1;
        continue;
      }
      // A greeting may arrive in pieces, so the bytes are gathered per viewer until a whole
      // frame's worth is there.
      got[i].insert(got[i].end(), bytes, bytes + count);
      if (got[i].size() >= expected.size()) {
        waiting[i].fd = -1;
        ++greeted;
      }
    }
  }
  EXPECT_EQ(greeted, kViewers);
  // The loop accepts a viewer as soon as it has enough bytes; this comparison also catches wrong
  // or surplus ones.
  EXPECT_EQ(std::count(got.begin(), got.end(), expected), static_cast<long>(kViewers));
  EXPECT_TRUE(server.waitForClients(static_cast<int>(kViewers)));
}

// One viewer sends a byte of a frame header every 2 s while short visits come
// and go: it holds up no one, and every visit's descriptor is closed.
TEST(TricklingPeer, HoldsUpNoOneAndTheDescriptorCountStaysFlat) {
  TestServer server;
  const Bytes greeting{'h', 'i'};
  server.start(greeting);
  const RawPeer trickler(server.port());
  ASSERT_TRUE(server.waitForClients(1));
  // The baseline is taken once the trickler is listed, so both ends of its connection are part of
  // it and the count can return to exactly this value.
  const int running = openDescriptors();

  std::mutex mutex;
  std::condition_variable stopRequested;
  bool stop = false;
  int trickled = 0;
  // The thread holds the mutex except while it waits, so stop is read under the lock. Waiting on
  // the condition variable instead of sleeping lets the test end the thread without sitting out
  // the 2 s. The main thread reads trickled only after the join.
  std::thread trickle([&] {
    const Bytes head = header(1000);
    std::unique_lock<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < head.size() && !stop; ++i) {
      trickler.sendAll({head[i]});
      ++trickled;
      stopRequested.wait_for(lock, std::chrono::seconds(2), [&] { return stop; });
    }
  });
  int mostDescriptors = running;
  const auto start = std::chrono::steady_clock::now();
  // Time ends this loop, not the count: 2000 visits with a 5 ms pause each would take at least 10
  // s. In 4.5 s the trickler sends bytes at about 0, 2 and 4 s, hence the expected three, and its
  // header is still incomplete.
  for (int visit = 0; visit < 2000 && since(start) < milliseconds(4500); ++visit) {
    RawPeer viewer(server.port());
    ASSERT_EQ(viewer.receiveFrame(), greeting) << "visit " << visit;
    viewer.close();
    std::this_thread::sleep_for(milliseconds(5));
    if (visit % 20 == 0) {
      mostDescriptors = std::max(mostDescriptors, openDescriptors());
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  stopRequested.notify_all();
  trickle.join();

  EXPECT_GE(trickled, 3);
  // The server notices a departure some time after the viewer has closed, so a few sockets may be
  // open in passing. The margin of 20 allows for these, while a leak of one per visit would soon
  // exceed it.
  EXPECT_LE(mostDescriptors, running + 20);
  EXPECT_TRUE(waitUntil([&] { return server.clients() == 1 && openDescriptors() == running; }));
}

// Two baselines are kept: running, to which the count must return while the server is still up,
// and beforeServer, which must be reached once the inner scope has destroyed it.
TEST(Descriptors, NoneKeptAfterAThousandViewersCameAndWent) {
  const int beforeServer = openDescriptors();
  {
    const Bytes greeting{'h', 'i'};
    std::atomic<int> offers{0};
    TestServer server;
    // Offers 3, 6, 9 and so on are refused, 333 of the 1000. Each cycle expects the greeting all
    // the same, so it has to go out whatever the callback returns.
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
    // Closing on the server's side follows the viewer's close with a delay, so the counts are
    // polled. The broadcaster is joined first, so that no broadcast is under way.
    EXPECT_TRUE(waitUntil([&] { return server.clients() == 0 && openDescriptors() == running; }))
        << server.clients() << " listed, " << openDescriptors() << " descriptors, " << running
        << " before";
  }
  EXPECT_EQ(openDescriptors(), beforeServer);
}

TEST(AcceptFailures, RunningOutOfDescriptorsIsSurvivedWithoutSpinning) {
  TestServer server;
  server.start({'h', 'i'});
  // The viewer's socket is created before the limit is lowered, as afterwards the process could
  // not open one.
  RawPeer viewer(Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  rlimit original{};
  getrlimit(RLIMIT_NOFILE, &original);
  // dup returns the lowest free number, and closing the copy frees it again. New descriptors must
  // be below the soft limit, so with 12 as the lowest free number a limit of 12 leaves only 0 to
  // 11, all taken, and accept has to fail.
  const int lowestFree = dup(0);
  close(lowestFree);
  rlimit exhausted = original;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);  // every lower number is in use
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  // The connection succeeds without an accept, since the system completes the handshake for a
  // listening socket by itself. It then stays pending and keeps that socket readable, which would
  // make a loop that retries at once burn CPU.
  viewer.connectOpenSocket(server.port());
  const milliseconds cpu = cpuTimeWhileIdle(kIdleWindow);
  const int listedMeanwhile = server.clients();
  // The limit is restored before the results are checked, so that neither a failed expectation nor
  // the steps below run without descriptors. The client count was therefore stored while the
  // shortage lasted.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);

  EXPECT_EQ(listedMeanwhile, 0);
  EXPECT_LT(cpu, kIdleCpuLimit);
  // The same pending connection is now accepted and greeted; the viewer did not have to connect
  // again.
  EXPECT_EQ(viewer.receiveFrame(), (Bytes{'h', 'i'}));
  EXPECT_TRUE(server.waitForClients(1));
}

struct StallRow {
  int stalled;
  int fast;
};

// GoogleTest finds this function by argument lookup and uses it to show a parameter, for example
// as "4 stalled beside 2 fast", instead of dumping its bytes.
void PrintTo(const StallRow& row, std::ostream* os) {
  *os << row.stalled << " stalled beside " << row.fast << " fast";
}

class StalledViewers : public testing::TestWithParam<StallRow> {};

// Stalled viewers stop reading at once; fast ones read every frame before the
// next one is broadcast. The first frame is more than the stalled
// connections' socket buffers hold.
TEST_P(StalledViewers, CostOneStallTimeoutTogetherWhileBroadcastReturnsAtOnce) {
  // The short stall timeout keeps the test brief and is the unit for its time limits.
  TestServer server(ServerSettings{2048, kShortStall});
  server.start();
  std::vector<RawPeer> stalled;
  std::vector<RawPeer> fast;
  for (int i = 0; i < GetParam().stalled; ++i) {
    stalled.push_back(smallWindowPeer(server.port()));
  }
  for (int i = 0; i < GetParam().fast; ++i) {
    fast.emplace_back(server.port());
  }
  ASSERT_TRUE(server.waitForClients(GetParam().stalled + GetParam().fast));

  milliseconds slowestBroadcast{0};
  // Broadcasts one numbered frame, records the longest time that a broadcast call took, and has
  // each fast viewer read the frame. Only the call itself is timed, not the reading.
  const auto broadcastAndCheck = [&](std::uint32_t number, std::size_t size) {
    const auto payload = std::make_shared<const Buffer>(numbered(number, size));
    const auto start = std::chrono::steady_clock::now();
    server.broadcast(payload);
    slowestBroadcast = std::max(slowestBroadcast, since(start));
    for (const RawPeer& viewer : fast) {
      ASSERT_EQ(viewer.receiveFrame(), numbered(number, size)) << "frame " << number;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  broadcastAndCheck(0, 1 << 20);
  std::uint32_t number = 0;
  // Small frames keep the stream going until just the fast viewers are listed. The limit of three
  // timeouts ends the loop when stalled viewers are never dropped, and the checks below then fail.
  while (server.clients() > GetParam().fast && since(start) < 3 * kShortStall) {
    broadcastAndCheck(++number, 16 << 10);
    std::this_thread::sleep_for(milliseconds(10));
  }
  const milliseconds droppedAfter = since(start);

  EXPECT_EQ(server.clients(), GetParam().fast);
  // No viewer may go before its timeout is up, and all must be gone before a second one would be.
  // Four stalled viewers handled in turn would need four timeouts and miss the upper bound.
  EXPECT_GE(droppedAfter, kShortStall);
  EXPECT_LT(droppedAfter, 2 * kShortStall);
  EXPECT_LT(slowestBroadcast, milliseconds(100));
  for (const RawPeer& viewer : stalled) {
    EXPECT_TRUE(viewer.seesEnd());
  }
  // Each dropped viewer causes one receive callback without a block, the same signal as for a
  // viewer that closes by itself.
  const std::vector<Received> departures = server.received.waitFor(stalled.size());
  EXPECT_EQ(departures.size(), stalled.size());
  for (const Received& departure : departures) {
    EXPECT_FALSE(departure.hasBlock);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StalledViewers, testing::Values(StallRow{1, 1}, StallRow{4, 2}));

// The fast viewer reads each frame before the next is broadcast; the
// throttled one reads a frame every few milliseconds, far below the rate of
// the stream.
TEST(ThrottledViewer, GetsWholeFramesInOrderEndingWithTheLatestWhileAFastOneGetsAll) {
  TestServer server;
  server.start();
  // The fast viewer connects first, so it is entry 0 of the statistics below and the throttled one
  // is entry 1.
  const RawPeer fast(server.port());
  const RawPeer throttled = smallWindowPeer(server.port());
  ASSERT_TRUE(server.waitForClients(2));
  constexpr std::uint32_t kFrames = 300;
  constexpr std::size_t kSize = 64 << 10;

  std::vector<std::uint32_t> throttledGot;
  // Errors are caught and reported inside the thread, because an exception that left its function
  // would terminate the process. The loop ends on the last number, so it relies on the newest
  // frame reaching even a slow viewer.
  std::thread slowReader([&] {
    for (;;) {
      Bytes message;
      try {
        message = throttled.receiveFrame();
      } catch (const std::runtime_error& error) {
        ADD_FAILURE() << error.what();
        return;
      }
      const std::uint32_t number = numberOf(message);
      if (message != numbered(number, kSize)) {
        ADD_FAILURE() << "frame " << number << " arrived damaged";
        return;
      }
      throttledGot.push_back(number);
      if (number == kFrames - 1) {
        return;
      }
      // At 20 ms a frame, reading all 300 would take 6 s, far longer than the sender needs, so
      // frames must be skipped.
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  for (std::uint32_t number = 0; number < kFrames; ++number) {
    server.broadcast(Buffer(numbered(number, kSize)));
    ASSERT_EQ(fast.receiveFrame(), numbered(number, kSize));
    std::this_thread::sleep_for(milliseconds(1));
  }
  slowReader.join();

  ASSERT_FALSE(throttledGot.empty());
  // is_sorted accepts equal neighbours and adjacent_find rules them out, so together they demand
  // strictly rising numbers. Gaps are allowed.
  EXPECT_TRUE(std::is_sorted(throttledGot.begin(), throttledGot.end()));
  EXPECT_EQ(std::adjacent_find(throttledGot.begin(), throttledGot.end()), throttledGot.end());
  EXPECT_EQ(throttledGot.back(), kFrames - 1);
  EXPECT_LT(throttledGot.size(), kFrames);

  std::vector<networking::ViewerStats> stats;
  EXPECT_TRUE(waitUntil([&] {  // a write counts once its call returns
    stats = server.viewerStats();
    return std::all_of(stats.begin(), stats.end(), [](const networking::ViewerStats& viewer) {
      return viewer.bytesQueued == 0;
    });
  }));
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].framesSent, kFrames);
  EXPECT_EQ(stats[0].framesSkipped, 0u);
  // Every frame is either sent or skipped: a viewer that read 40 of the 300 must show 40 sent and
  // 260 skipped.
  EXPECT_EQ(stats[1].framesSent, throttledGot.size());
  EXPECT_EQ(stats[1].framesSent + stats[1].framesSkipped, kFrames);
  EXPECT_EQ(server.clients(), 2);
}

// Messages that writers on three threads race to every viewer: a sendTo
// stream and a broadcast stream from one thread (each broadcast after that
// round's sendTo), and a second sendTo stream, spread over the reactors.
// Large messages overrun the socket, so that the reactors go on writing
// their rest while the senders keep queuing.
TEST(ConcurrentWriters, EveryViewerGetsEveryMessageWholeAndInOrder) {
  constexpr std::size_t kViewers = 12;
  constexpr std::uint32_t kRounds = 150;
  constexpr std::uint32_t kFirst = 1u << 24;  // kind of a message: its number's top byte
  constexpr std::uint32_t kSecond = 2u << 24;
  constexpr std::uint32_t kBroadcast = 3u << 24;
  // The size follows from the number alone, so a reader can rebuild the expected message. Numbers
  // 0, 4, 8 and so on give 300000 bytes; 5 gives 105.
  const auto sizeOf = [](std::uint32_t number) -> std::size_t {
    return number % 4 == 0 ? 300000 : 100 + number % 2000;
  };
  TestServer server;
  server.start();
  std::vector<RawPeer> viewers;
  for (std::size_t i = 0; i < kViewers; ++i) {
    viewers.emplace_back(server.port());
  }
  ASSERT_TRUE(server.waitForClients(static_cast<int>(kViewers)));
  const std::vector<int> sockets = server.accepted.waitFor(kViewers);

  std::vector<std::uint32_t> broadcastsGot(kViewers, 0);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kViewers; ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs.
    // Each reader writes only its own element of broadcastsGot, so no lock is needed before the
    // join.
    readers.emplace_back([&, i] {
      std::uint32_t next[3] = {0, 0, 0};  // the next number of each kind
      bool broadcastSeen = false;
      while (next[0] < kRounds || next[1] < kRounds || next[2] < kRounds) {
        Bytes message;
        try {
          message = viewers[i].receiveFrame();
        } catch (const std::runtime_error& error) {
          ADD_FAILURE() << "viewer " << i << ": " << error.what();
          return;
        }
        const std::uint32_t number = numberOf(message) & 0xffffffu;
        // Undoes the numbering: 0x02000007 gives number 7 and kind 1, the second stream. A top
        // byte of 0 wraps round to a huge unsigned value and is caught by the check for kinds
        // above 2.
        const std::uint32_t kind = (numberOf(message) >> 24) - 1;
        if (kind > 2 || message != numbered(numberOf(message), sizeOf(number))) {
          ADD_FAILURE() << "viewer " << i << ": a damaged message";
          return;
        }
        if (kind == 2) {
          // Broadcasts may be skipped, so their numbers only have to rise. Broadcast 5 was queued
          // after message 5 of the first stream, so next[0] must be at least 6 by the time it
          // arrives.
          if ((broadcastSeen && number < next[2]) || number >= next[0]) {
            ADD_FAILURE() << "viewer " << i << ": broadcast " << number << " out of order";
            return;
          }
          broadcastSeen = true;
          ++broadcastsGot[i];
          next[2] = number + 1;
        } else if (number != next[kind]++) {
          // Messages from sendTo are never skipped, so each must carry exactly the next number of
          // its stream.
          ADD_FAILURE() << "viewer " << i << ": message " << number << " out of order";
          return;
        }
      }
    });
  }
  std::thread second([&] {
    for (std::uint32_t n = 0; n < kRounds; ++n) {
      for (const int socket : sockets) {
        server.sendTo(socket, Buffer(numbered(kSecond | n, sizeOf(n))));
      }
    }
  });
  for (std::uint32_t n = 0; n < kRounds; ++n) {
    for (const int socket : sockets) {
      server.sendTo(socket, Buffer(numbered(kFirst | n, sizeOf(n))));
    }
    server.broadcast(Buffer(numbered(kBroadcast | n, sizeOf(n))));
  }
  second.join();
  for (std::thread& reader : readers) {
    reader.join();
  }

  std::vector<networking::ViewerStats> stats;
  EXPECT_TRUE(waitUntil([&] {
    stats = server.viewerStats();
    return std::all_of(stats.begin(), stats.end(), [](const networking::ViewerStats& viewer) {
      return viewer.bytesQueued == 0;
    });
  }));
  ASSERT_EQ(stats.size(), kViewers);
  std::uint64_t sent = 0;
  for (const networking::ViewerStats& viewer : stats) {
    // The sum is kRounds although each viewer also got 300 messages through sendTo: these counters
    // cover broadcasts only.
    EXPECT_EQ(viewer.framesSent + viewer.framesSkipped, kRounds);
    sent += viewer.framesSent;
  }
  EXPECT_EQ(sent, std::accumulate(broadcastsGot.begin(), broadcastsGot.end(), std::uint64_t{0}));
  EXPECT_EQ(server.clients(), static_cast<int>(kViewers));
}

// A running server with two listed viewers.
class TwoViewers : public testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so the tests can take both
  // viewers as listed.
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

TEST_F(TwoViewers, HalfAFrameHoldsUpNoOneAndItsSenderStaysListed) {
  const RawPeer& half = first;
  const RawPeer& other = second;
  const Bytes started = halfFrame();
  half.sendAll(started);
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    other.sendAll(frame(numbered(static_cast<std::uint32_t>(i), 50)));
  }
  const std::vector<Received> received = server.received.waitFor(kMessages);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(received[static_cast<std::size_t>(i)].bytes,
              numbered(static_cast<std::uint32_t>(i), 50));
  }
  EXPECT_EQ(server.clients(), 2);

  // The header announced 100 bytes; this sends those that halfFrame left out. The server must have
  // kept the first part through the other viewer's 20 messages and now deliver one whole payload.
  const Bytes rest(100 - (started.size() - kHeaderSize), 1);
  half.sendAll(rest);
  const std::vector<Received> all = server.received.waitFor(kMessages + 1);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kMessages + 1));
  EXPECT_EQ(all.back().bytes, Bytes(100, 1));
}

TEST(HalfFrames, FinalizeReturnsPromptlyWithAHalfFramePending) {
  TestServer server;
  server.start();
  RawPeer half(server.port());
  ASSERT_TRUE(server.waitForClients(1));
  half.sendAll(halfFrame());
  // Lets the receive thread enter the frame; finalize must be prompt either way.
  std::this_thread::sleep_for(milliseconds(100));
  // Half a stall timeout is the limit, so finalize can neither wait for the rest of the frame nor
  // let the stall timeout run out.
  EXPECT_TRUE(finishesWithin([&] { server.finalize(); }, networking::kStallTimeout / 2));
}

TEST_F(TwoViewers, OversizedHeaderDropsOnlyItsSender) {
  const RawPeer& violator = first;
  const RawPeer& other = second;
  // Only the header is sent, one byte over the maximum length, so the server has to decide on the
  // announced length without waiting for a payload.
  violator.sendAll(header(networking::kMaxFrameLength + 1));

  EXPECT_TRUE(violator.seesEnd());
  EXPECT_TRUE(server.waitForClients(1));
  const std::vector<Received> received = server.received.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].bytes.empty());
  // The remaining viewer still gets broadcasts, so the violation has cost only its sender the
  // connection.
  server.broadcast(Buffer(Bytes{7}));
  EXPECT_EQ(other.receiveFrame(), Bytes{7});
}

}  // namespace
