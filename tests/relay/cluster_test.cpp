#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.hpp"
#include "nats_cluster.hpp"
#include "relay/EdgeSubscriber.hpp"
#include "relay/OriginPublisher.hpp"

namespace {

using namespace std::chrono_literals;
using loopback::waitUntil;
using nats_cluster::Cluster;
using networking::Buffer;
using relay::EdgeFrame;

constexpr relay::FrameSize kSize{48, 64, 3};

// An image message of size bytes (at least 16) whose bytes after the JPEG's
// start of image marker tell seed.
std::shared_ptr<const Buffer> imageMessage(std::size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size, static_cast<unsigned char>(seed));
  const auto jpeg = static_cast<std::uint32_t>(size - 8);
  const unsigned char head[] = {'J',
                                'P',
                                '!',
                                'i',
                                static_cast<unsigned char>(jpeg >> 24),
                                static_cast<unsigned char>(jpeg >> 16),
                                static_cast<unsigned char>(jpeg >> 8),
                                static_cast<unsigned char>(jpeg),
                                0xFF,
                                0xD8};
  std::memcpy(bytes.data(), head, sizeof head);
  std::memcpy(bytes.data() + sizeof head, &seed, sizeof seed);
  return std::make_shared<const Buffer>(bytes);
}

bool sameBytes(const Buffer& a, const Buffer& b) {
  return a.length() == b.length() &&
         std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.length())) == 0;
}

// The lines a publisher or subscriber reports.
class Lines {
 public:
  relay::Report report() {
    return [this](const std::string& line) {
      const std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back(line);
    };
  }
  std::string all() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    std::string text;
    for (const auto& line : _lines) {
      text += line + "\n";
    }
    return text;
  }
  std::size_t count(const std::string& part) const {
    const std::lock_guard<std::mutex> lock(_mutex);
    std::size_t found = 0;
    for (const auto& line : _lines) {
      found += line.find(part) != std::string::npos ? 1u : 0u;
    }
    return found;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
};

// What an edge delivers, in order.
class Received {
 public:
  relay::EdgeSubscriber::Deliver deliver() {
    return [this](const EdgeFrame& frame, bool newOrigin) {
      const std::lock_guard<std::mutex> lock(_mutex);
      _frames.push_back(frame);
      _newOrigins.push_back(newOrigin);
    };
  }
  std::vector<EdgeFrame> frames() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _frames;
  }
  std::vector<bool> newOrigins() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _newOrigins;
  }
  std::size_t size() const { return frames().size(); }
  // Waits until a delivered frame has the bytes of message.
  bool waitFor(const Buffer& message) const {
    return waitUntil([&] {
      for (const auto& frame : frames()) {
        if (sameBytes(*frame.message, message)) {
          return true;
        }
      }
      return false;
    });
  }
  // Whether the sequence grows strictly within each origin.
  bool inOrder() const {
    const auto delivered = frames();
    for (std::size_t i = 1; i < delivered.size(); ++i) {
      const auto& before = delivered[i - 1].headers;
      const auto& after = delivered[i].headers;
      if (before.origin == after.origin && after.sequence <= before.sequence) {
        return false;
      }
    }
    return true;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<EdgeFrame> _frames;
  std::vector<bool> _newOrigins;
};

relay::ConnectionSettings settingsFor(const std::string& urls) {
  relay::ConnectionSettings settings;
  settings.servers = relay::parseServers(urls);
  settings.connectTimeout = 5000ms;  // only a loaded machine needs it
  return settings;
}

// Offers a new frame every interval from a thread of its own until
// destroyed; the frames it offered, in order.
class PacedOffers {
 public:
  PacedOffers(relay::OriginPublisher& origin, std::size_t size, std::chrono::milliseconds interval)
      : _thread([this, &origin, size, interval] {
          for (unsigned seed = 1; !_stopping; ++seed) {
            auto message = imageMessage(size, seed);
            const auto start = std::chrono::steady_clock::now();
            origin.offer(kSize, message);
            const auto took = std::chrono::steady_clock::now() - start;
            {
              const std::lock_guard<std::mutex> lock(_mutex);
              _offered.push_back(std::move(message));
              _longestOffer = std::max(_longestOffer, took);
            }
            std::this_thread::sleep_for(interval);
          }
        }) {}
  ~PacedOffers() {
    _stopping = true;
    _thread.join();
  }
  std::shared_ptr<const Buffer> last() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _offered.empty() ? nullptr : _offered.back();
  }
  std::vector<std::shared_ptr<const Buffer>> offered() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _offered;
  }
  std::chrono::steady_clock::duration longestOffer() const {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _longestOffer;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::shared_ptr<const Buffer>> _offered;
  std::chrono::steady_clock::duration _longestOffer{};
  std::atomic<bool> _stopping{false};
  std::thread _thread;
};

// Offers message and waits until the origin has published it.
void publishOne(relay::OriginPublisher& origin, std::shared_ptr<const Buffer> message) {
  const auto before = origin.figures().published;
  origin.offer(kSize, std::move(message));
  ASSERT_TRUE(waitUntil([&] { return origin.figures().published > before; }));
}

// Whether every delivered frame is one of offered, in the order offered.
bool subsequenceOf(const std::vector<EdgeFrame>& delivered,
                   const std::vector<std::shared_ptr<const Buffer>>& offered) {
  std::size_t next = 0;
  for (const auto& frame : delivered) {
    while (next < offered.size() && !sameBytes(*offered[next], *frame.message)) {
      ++next;
    }
    if (next == offered.size()) {
      return false;
    }
    ++next;
  }
  return true;
}

TEST(RelayCluster, EdgesOnOtherNodesGetTheOriginsFramesByteForByteInOrder) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("order");
  Lines lines;
  Received second;
  Received third;
  const relay::EdgeSubscriber edge2(settingsFor(cluster.urlsFrom(2)), stream, second.deliver(),
                                    lines.report());
  const relay::EdgeSubscriber edge3(settingsFor(cluster.urlsFrom(3)), stream, third.deliver(),
                                    lines.report());
  relay::OriginPublisher origin(settingsFor(cluster.urlsFrom(1)), stream, lines.report());
  std::vector<std::shared_ptr<const Buffer>> offered;
  {
    const PacedOffers offers(origin, 100000, 5ms);
    ASSERT_TRUE(waitUntil([&] { return offers.offered().size() >= 40; }));
    offered = offers.offered();
  }
  for (const Received* edge : {&second, &third}) {
    ASSERT_TRUE(edge->waitFor(*offered.back()));
    const auto frames = edge->frames();
    EXPECT_TRUE(subsequenceOf(frames, offered));
    EXPECT_TRUE(edge->inOrder());
    EXPECT_EQ(frames.front().headers.origin, origin.figures().origin);
    EXPECT_EQ(frames.front().headers.rows, kSize.rows);
    EXPECT_EQ(frames.front().headers.columns, kSize.columns);
    EXPECT_EQ(frames.front().headers.channels, kSize.channels);
    EXPECT_TRUE(edge->newOrigins().front());
  }
  EXPECT_EQ(edge2.figures().connection.server, cluster.url(2));
  EXPECT_EQ(edge3.figures().connection.server, cluster.url(3));
  EXPECT_EQ(origin.figures().connection.server, cluster.url(1));
  EXPECT_EQ(origin.figures().published + origin.figures().skipped, offered.size());
}

TEST(RelayCluster, ANewEdgeStartsFromTheNewestFrameAtOnce) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("newest");
  Lines lines;
  relay::OriginPublisher origin(settingsFor(cluster.urlsFrom(1)), stream, lines.report());
  for (unsigned seed = 1; seed <= 3; ++seed) {
    publishOne(origin, imageMessage(1000, seed));
  }
  Received received;
  const relay::EdgeSubscriber edge(settingsFor(cluster.urlsFrom(3)), stream, received.deliver(),
                                   lines.report());
  ASSERT_TRUE(received.waitFor(*imageMessage(1000, 3)));
  EXPECT_EQ(received.frames().front().headers.sequence, 3u);
  EXPECT_EQ(origin.figures().infoRequests, 1u);
}

// Publishes raw messages on a stream's subject, as any client could.
class RawClient {
 public:
  explicit RawClient(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&_connection, url.c_str()), NATS_OK);
  }
  ~RawClient() { natsConnection_Destroy(_connection); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Publishes bytes with headers (none when null) and flushes.
  void publish(const std::string& subject, const Buffer& bytes,
               const relay::FrameHeaders* headers) {
    natsMsg* message = nullptr;
    ASSERT_EQ(natsMsg_Create(&message, subject.c_str(), nullptr,
                             reinterpret_cast<const char*>(bytes.data()), bytes.length()),
              NATS_OK);
    if (headers != nullptr) {
      ASSERT_TRUE(relay::writeHeaders(message, *headers));
    }
    EXPECT_EQ(natsConnection_PublishMsg(_connection, message), NATS_OK);
    natsMsg_Destroy(message);
    EXPECT_EQ(natsConnection_Flush(_connection), NATS_OK);
  }

 private:
  natsConnection* _connection = nullptr;
};

TEST(RelayCluster, JunkAndStaleFramesAreDroppedAndCountedAndTheEdgeGoesOn) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("junk");
  Lines lines;
  Received received;
  const relay::EdgeSubscriber edge(settingsFor(cluster.urlsFrom(2)), stream, received.deliver(),
                                   lines.report());
  std::string firstOrigin;
  {
    relay::OriginPublisher first(settingsFor(cluster.urlsFrom(1)), stream, lines.report());
    firstOrigin = first.figures().origin;
    publishOne(first, imageMessage(1000, 1));
    ASSERT_TRUE(received.waitFor(*imageMessage(1000, 1)));
  }
  relay::OriginPublisher origin(settingsFor(cluster.urlsFrom(1)), stream, lines.report());
  publishOne(origin, imageMessage(1000, 2));
  publishOne(origin, imageMessage(1000, 3));
  ASSERT_TRUE(received.waitFor(*imageMessage(1000, 3)));
  EXPECT_EQ(received.newOrigins(), (std::vector<bool>{true, true, false}));

  const std::string current = origin.figures().origin;
  const relay::FrameHeaders good{48, 64, 3, current, 1000};
  const relay::FrameHeaders old{48, 64, 3, current, 2};
  const relay::FrameHeaders retired{48, 64, 3, firstOrigin, 1000};
  const relay::FrameHeaders badSize{0, 64, 3, current, 1001};
  const Buffer notImage(
      std::vector<unsigned char>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  struct Case {
    const char* what;
    const relay::FrameHeaders* headers;
    bool image;
    bool stale;  // else junk
  };
  const Case cases[] = {
      {"no headers", nullptr, true, false},          {"a bad frame size", &badSize, true, false},
      {"not an image message", &good, false, false}, {"an old sequence", &old, true, true},
      {"a retired origin", &retired, true, true},
  };
  RawClient raw(cluster.url(3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = edge.figures();
    raw.publish(relay::framesSubject(stream), c.image ? *imageMessage(1000, 99) : notImage,
                c.headers);
    ASSERT_TRUE(waitUntil([&] {
      const auto now = edge.figures();
      return now.junk + now.stale > before.junk + before.stale;
    }));
    const auto after = edge.figures();
    EXPECT_EQ(after.stale - before.stale, c.stale ? 1u : 0u);
    EXPECT_EQ(after.junk - before.junk, c.stale ? 0u : 1u);
  }
  publishOne(origin, imageMessage(1000, 4));
  ASSERT_TRUE(received.waitFor(*imageMessage(1000, 4)));
  EXPECT_EQ(received.size(), 4u);
}

TEST(RelayCluster, AFrameLongerThanTheClusterTakesIsRefusedAtTheOrigin) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("long");
  Lines lines;
  Received received;
  const relay::EdgeSubscriber edge(settingsFor(cluster.urlsFrom(2)), stream, received.deliver(),
                                   lines.report());
  relay::OriginPublisher origin(settingsFor(cluster.urlsFrom(1)), stream, lines.report());
  for (int i = 0; i < 2; ++i) {
    origin.offer(kSize, imageMessage(relay::kMaxFrameLength + 1, 1));
    ASSERT_TRUE(
        waitUntil([&] { return origin.figures().refused == static_cast<unsigned>(i + 1); }));
  }
  publishOne(origin, imageMessage(relay::kMaxFrameLength, 2));
  ASSERT_TRUE(received.waitFor(*imageMessage(relay::kMaxFrameLength, 2)));
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(lines.count("longer than NATS takes"), 1u);
}

TEST(RelayCluster, FramesOfSeveralMegabytesAllArrive) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("large");
  Lines lines;
  Received received;
  const relay::EdgeSubscriber edge(settingsFor(cluster.urlsFrom(3)), stream, received.deliver(),
                                   lines.report());
  relay::OriginPublisher origin(settingsFor(cluster.urlsFrom(1)), stream, lines.report());
  constexpr unsigned kFrames = 12;
  for (unsigned seed = 1; seed <= kFrames; ++seed) {
    publishOne(origin, imageMessage(4u << 20, seed));
  }
  ASSERT_TRUE(received.waitFor(*imageMessage(4u << 20, kFrames)));
  EXPECT_EQ(received.size() + edge.figures().skipped, kFrames);
  EXPECT_GE(received.size(), kFrames / 2);
}

TEST(RelayCluster, SilenceIsReportedOnceAndTheOriginShownDownUntilFramesCome) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("silence");
  Lines lines;
  Received received;
  relay::EdgeTiming timing;
  timing.silence = 200ms;
  timing.newestFrameWait = 100ms;
  const relay::EdgeSubscriber edge(settingsFor(cluster.urlsFrom(2)), stream, received.deliver(),
                                   lines.report(), timing);
  ASSERT_TRUE(waitUntil([&] { return edge.figures().originDown; }));
  std::this_thread::sleep_for(3 * timing.silence);
  EXPECT_EQ(lines.count("no frame of the stream " + stream), 1u);
  relay::OriginPublisher origin(settingsFor(cluster.urlsFrom(1)), stream, lines.report());
  publishOne(origin, imageMessage(1000, 1));
  ASSERT_TRUE(received.waitFor(*imageMessage(1000, 1)));
  EXPECT_FALSE(edge.figures().originDown);
  EXPECT_EQ(lines.count("frames of the stream " + stream + " again"), 1u);
  EXPECT_GE(edge.figures().secondsSinceFrame, 0);
}

TEST(RelayCluster, AnUnreachableClusterIsReportedOnceAndOffersNeverWait) {
  const loopback::PortReservation closed;  // a port of its own that refuses connections
  const int port = closed.port();
  Lines lines;
  auto settings = settingsFor("nats://127.0.0.1:" + std::to_string(port));
  settings.connectTimeout = 200ms;
  settings.reconnectWait = 50ms;
  relay::OriginPublisher origin(settings, "unreachable", lines.report());
  EXPECT_EQ(lines.count("cannot connect to NATS at nats://127.0.0.1:" + std::to_string(port)), 1u);
  {
    const PacedOffers offers(origin, 1000, 1ms);
    ASSERT_TRUE(waitUntil([&] { return offers.offered().size() >= 100; }));
    EXPECT_LT(offers.longestOffer(), 100ms);
  }
  EXPECT_FALSE(origin.figures().connection.connected);
  EXPECT_EQ(origin.figures().published, 0u);
  EXPECT_EQ(lines.count("cannot connect"), 1u);
}

TEST(RelayCluster, AnEdgeWhoseNodeIsKilledGoesOnFromAnother) {
  const Cluster cluster;
  const std::string stream = "killed";
  Lines lines;
  Received received;
  const relay::EdgeSubscriber edge(settingsFor(cluster.urlsFrom(2)), stream, received.deliver(),
                                   lines.report());
  relay::OriginPublisher origin(settingsFor(cluster.urlsFrom(1)), stream, lines.report());
  const PacedOffers offers(origin, 10000, 10ms);
  ASSERT_TRUE(waitUntil([&] { return received.size() >= 5; }));
  ASSERT_EQ(kill(cluster.pid(2), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return edge.figures().connection.reconnects == 1; }));
  const std::size_t after = received.size();
  ASSERT_TRUE(waitUntil([&] { return received.size() >= after + 5; }));
  EXPECT_TRUE(received.inOrder());
  EXPECT_NE(edge.figures().connection.server, cluster.url(2));
}

TEST(RelayCluster, AFrozenOriginNodeNeverHoldsUpOffersAndTheEdgesResume) {
  const Cluster cluster;
  const std::string stream = "frozen";
  Lines lines;
  Received received;
  const relay::EdgeSubscriber edge(settingsFor(cluster.urlsFrom(3)), stream, received.deliver(),
                                   lines.report());
  auto settings = settingsFor(cluster.urlsFrom(1));
  settings.writeDeadline = 50ms;
  settings.pingInterval = 200ms;
  relay::OriginPublisher origin(settings, stream, lines.report());
  const PacedOffers offers(origin, 1u << 20, 10ms);
  ASSERT_TRUE(waitUntil([&] { return received.size() >= 5; }));
  ASSERT_EQ(kill(cluster.pid(1), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return origin.figures().connection.reconnects == 1; }));
  const std::size_t after = received.size();
  ASSERT_TRUE(waitUntil([&] { return received.size() >= after + 5; }));
  ASSERT_EQ(kill(cluster.pid(1), SIGCONT), 0);
  std::this_thread::sleep_for(500ms);  // room for the node's late backlog
  EXPECT_TRUE(received.inOrder());
  EXPECT_LT(offers.longestOffer(), 100ms);
  EXPECT_LT(origin.publishTimes().longest(), 2s);
}

}  // namespace

// A cluster with TLS on every port and the logins of scripts/nats-secure.
class SecureCluster : public testing::Test {
 protected:
  // Settings for the login in credentials (a file of secrets), from node.
  relay::ConnectionSettings settingsAs(const std::string& credentials, int node) const {
    auto settings = settingsFor(cluster.urlsFrom(node));
    settings.caFile = secrets.file("ca.pem");
    relay::loadCredentials(settings, secrets.file(credentials));
    return settings;
  }

  const nats_cluster::Secrets secrets;
  const Cluster cluster{&secrets};
  Lines lines;
};

TEST_F(SecureCluster, OriginAndEdgeLogInOverTls) {
  EXPECT_EQ(cluster.url(1).rfind("tls://", 0), 0u);
  Received received;
  const relay::EdgeSubscriber edge(settingsAs("edge.credentials", 2), "secure", received.deliver(),
                                   lines.report());
  relay::OriginPublisher origin(settingsAs("origin.credentials", 1), "secure", lines.report());
  publishOne(origin, imageMessage(1000, 1));
  ASSERT_TRUE(received.waitFor(*imageMessage(1000, 1)));
  const relay::EdgeSubscriber late(settingsAs("edge.credentials", 3), "secure", received.deliver(),
                                   lines.report());
  ASSERT_TRUE(waitUntil([&] { return late.figures().received == 1; }));
  EXPECT_EQ(lines.count("NATS: "), 0u);
}

TEST_F(SecureCluster, EachLoginMayOnlyDoItsOwnPart) {
  Received received;
  const relay::EdgeSubscriber edge(settingsAs("edge.credentials", 2), "roles", received.deliver(),
                                   lines.report());
  {
    // An edge's login that publishes frames, and an origin's that takes them.
    relay::OriginPublisher intruder(settingsAs("edge.credentials", 1), "roles", lines.report());
    intruder.offer(kSize, imageMessage(1000, 1));
    Received eavesdropped;
    const relay::EdgeSubscriber eavesdropper(settingsAs("origin.credentials", 3), "roles",
                                             eavesdropped.deliver(), lines.report());
    ASSERT_TRUE(waitUntil([&] { return lines.count("NATS: Not Permitted") >= 2; }, 3s))
        << lines.all();
  }
  relay::OriginPublisher origin(settingsAs("origin.credentials", 1), "roles", lines.report());
  publishOne(origin, imageMessage(1000, 2));
  ASSERT_TRUE(received.waitFor(*imageMessage(1000, 2)));
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(SecureCluster, AWrongPasswordOrAnUnknownAuthorityIsOneLine) {
  struct Case {
    const char* what;
    bool password;  // else the authority
    const char* line;
  };
  const Case cases[] = {{"a wrong password", true, "Authentication Violation"},
                        {"no authority file", false, "cannot connect to NATS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lines own;
    auto settings = settingsAs("origin.credentials", 1);
    if (c.password) {
      settings.password = "wrong";
    } else {
      settings.caFile.clear();
    }
    relay::OriginPublisher origin(settings, "refused", own.report());
    EXPECT_EQ(own.count("cannot connect to NATS"), 1u);
    EXPECT_EQ(own.count(c.line), 1u);
    EXPECT_FALSE(origin.figures().connection.connected);
  }
}
