// The client endpoint against a server played by hand (raw sockets) or by
// the server endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "networking/TCPClient.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using networking::DisconnectedException;
using networking::TCPClientAbstraction;
using std::chrono::milliseconds;

// A client endpoint that exposes its connected flag, finalised on destruction.
class TestClient : public TCPClientAbstraction {
 public:
  TestClient() : TCPClientAbstraction(2048) {}
  // The receive thread's callback writes to received, a member of this class that is gone before
  // the base destructor runs. The thread must therefore be stopped here and not left to the base.
  ~TestClient() { finalize(); }
  bool isConnected() const { return connected; }
  void record() {
    passiveReceive([this](int, Buffer buffer) { received.add(bytesOf(buffer)); });
  }
  Recorder<Bytes> received;
};

// A client endpoint connected to a server played by hand.
class ClientWithRawServer : public testing::Test {
 protected:
  // The kernel completes the connect through the listener's backlog before accept is called, so
  // one thread can play both ends in turn.
  void SetUp() override {
    client.initialize("127.0.0.1", listener.port());
    ASSERT_TRUE(client.isConnected());
    server = listener.accept();
  }
  RawListener listener;
  TestClient client;
  RawPeer server;
};

struct FailedConnection {
  std::string address;
  bool listening;
  std::string line;
};

void PrintTo(const FailedConnection& row, std::ostream* os) {
  *os << row.address << (row.listening ? " listening" : " not listening");
}

class ClientInitialize : public testing::TestWithParam<FailedConnection> {};

TEST_P(ClientInitialize, FailureIsReportedAndLeaksNothingOnRetry) {
  PortReservation unused;
  RawListener listener;
  const int port = GetParam().listening ? listener.port() : unused.port();
  TestClient client;
  // Taken once the listener, the reservation and the client exist, so their own descriptors are in
  // both counts. Twenty attempts make even one leaked socket per failure plain.
  const int before = openDescriptors();
  for (int attempt = 0; attempt < 20; ++attempt) {
    testing::internal::CaptureStdout();
    client.initialize(GetParam().address, port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().line + "\n");
    EXPECT_FALSE(client.isConnected());
  }
  EXPECT_EQ(openDescriptors(), before);
  // Without a connection receive neither waits nor throws: it gives a buffer with null data.
  const Buffer nothing = client.receive();
  EXPECT_EQ(nothing.data(), nullptr);
  EXPECT_FALSE(client.hasMessage());
}

// The first two rows fail on the address although a listener waits on the port: one is a name and
// not a dotted address, and 256 does not fit in an octet. The third address is valid, but nothing
// listens on its port.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClientInitialize,
    testing::Values(
        FailedConnection{"localhost", true, "\nInvalid address/ Address not supported "},
        FailedConnection{"127.0.0.256", true, "\nInvalid address/ Address not supported "},
        FailedConnection{"127.0.0.1", false, "\nConnection Failed "}));

TEST_F(ClientWithRawServer, SecondInitializeOpensNothing) {
  const int before = openDescriptors();
  client.initialize("127.0.0.1", listener.port());
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ClientWithRawServer, SendWritesTheHeaderThenThePayload) {
  client.send(Buffer(nullptr, 0));
  EXPECT_EQ(server.receive(6), (Bytes{0x21, 0x69, 0, 0, 0, 0}));
  const Bytes payload = pattern(300);
  client.send(Buffer(payload));
  // 300 is 0x0000012C, sent with the highest byte first, so the header ends in 0x01, 0x2C.
  EXPECT_EQ(server.receive(6), (Bytes{0x21, 0x69, 0, 0, 0x01, 0x2C}));
  EXPECT_EQ(server.receive(300), payload);
}

TEST_F(ClientWithRawServer, ReceiveReadsWholeMessagesWhateverTheMagic) {
  // A zero-length frame with other leading bytes, joined to a long frame in one send: the first
  // receive must stop at the frame's end and lose nothing of the second.
  Bytes stream = header(0, 'x', 'y');
  const Bytes second = frame(pattern(5000));
  stream.insert(stream.end(), second.begin(), second.end());
  server.sendAll(stream);
  EXPECT_TRUE(waitUntil([&] { return client.hasMessage(); }));
  const Buffer empty = client.receive();
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(bytesOf(client.receive()), pattern(5000));
  EXPECT_FALSE(client.hasMessage());
}

TEST_F(ClientWithRawServer, LostConnectionReachesTheCallerAndLeavesTheEndpointOpen) {
  server.sendAll(header(10));
  server.close();
  EXPECT_THROW(client.receive(), DisconnectedException);
  // With no receive thread running, the flag stays set after the throw; it takes a finalize by the
  // owner to clear it.
  EXPECT_TRUE(client.isConnected());
}

TEST_F(ClientWithRawServer, OversizedHeaderIsALostConnection) {
  server.sendAll(header(networking::kMaxFrameLength + 1));
  EXPECT_THROW(client.receive(), DisconnectedException);
}

TEST_F(ClientWithRawServer, ReceiveThreadDeliversEveryMessageInOrder) {
  client.record();
  for (const std::size_t size : {0u, 1u, 2048u, 70000u}) {
    server.sendAll(frame(pattern(size)));
  }
  const std::vector<Bytes> received = client.received.waitFor(4);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_TRUE(received[0].empty());
  EXPECT_EQ(received[3], pattern(70000));
}

// The receive thread owns the frame reader: hasMessage, asked meanwhile on
// the owner's thread, looks only at the socket (ThreadSanitizer flags a
// look at the reader).
TEST_F(ClientWithRawServer, HasMessageWhileTheReceiveThreadReadsLeavesItsReaderAlone) {
  client.record();
  constexpr std::size_t kMessages = 200;
  std::thread writer([&] {
    for (std::size_t i = 0; i < kMessages; ++i) {
      server.sendAll(frame(pattern(100 + i)));
    }
  });
  std::size_t asked = 0;
  while (client.received.items().size() < kMessages && asked < 1000000) {
    client.hasMessage();
    ++asked;
  }
  writer.join();
  const std::vector<Bytes> received = client.received.waitFor(kMessages);
  ASSERT_EQ(received.size(), kMessages);
  EXPECT_EQ(received.back(), pattern(100 + kMessages - 1));
  EXPECT_FALSE(client.hasMessage());
}

TEST_F(ClientWithRawServer, ReceiveThreadEndsByItselfWhenTheServerGoes) {
  client.record();
  server.close();
  // The thread clears the flag itself. Waiting for that first makes finalize meet a connection
  // that has already ended, which it must accept without printing.
  ASSERT_TRUE(waitUntil([&] { return !client.isConnected(); }));
  testing::internal::CaptureStdout();
  client.finalize();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ClientWithRawServer, ReceiveThreadTreatsAnOversizedHeaderAsALostConnection) {
  client.record();
  // As a signed 32-bit number this length would be -1 and pass a plain upper-bound check.
  server.sendAll(header(0xFFFFFFFFu));
  EXPECT_TRUE(waitUntil([&] { return !client.isConnected(); }));
  EXPECT_TRUE(server.seesEnd());
}

TEST_F(ClientWithRawServer, FinalizeWithoutThreadClosesTheSocketOnce) {
  client.finalize();
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(server.seesEnd());
  // A second close could hit an unrelated descriptor that has since been given the same number, so
  // the count must not fall.
  const int before = openDescriptors();
  client.finalize();
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ClientWithRawServer, FinalizeReturnsWithAHalfMessagePending) {
  client.record();
  server.sendAll(halfFrame());
  // Run on another thread so that a finalize stuck behind the unfinished frame shows as a missed
  // deadline.
  auto finalizing = std::async(std::launch::async, [&] { client.finalize(); });
  ASSERT_EQ(finalizing.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(client.received.items().empty());
}

TEST_F(ClientWithRawServer, ReceiveWithinWaitsAtMostItsLimitForAWholeMessage) {
  // The one-byte fallback appears if the result holds no value; an empty buffer returned instead
  // would not equal it.
  EXPECT_EQ(bytesOf(client.receiveWithin(milliseconds(0)).value_or(Buffer(Bytes{1}))), Bytes{1})
      << "nothing has arrived: no message";
  const Bytes message = frame(pattern(100));
  // The frame has 6 + 100 bytes, so this part holds the header and 44 bytes of payload.
  server.sendAll(Bytes(message.begin(), message.begin() + 50));
  constexpr milliseconds kLimit{200};
  const auto start = std::chrono::steady_clock::now();
  // Running out of time gives no value but keeps the 50 bytes: the later call completes the same
  // frame from them.
  EXPECT_FALSE(client.receiveWithin(kLimit).has_value());
  EXPECT_GE(since(start), kLimit);
  EXPECT_LT(since(start), kLimit + milliseconds(1000));

  server.sendAll(Bytes(message.begin() + 50, message.end()));
  server.sendAll(frame({7}));
  const std::optional<Buffer> first = client.receiveWithin(kDeadline);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(bytesOf(*first), pattern(100));
  EXPECT_EQ(bytesOf(client.receiveWithin(kDeadline).value()), Bytes{7});

  server.close();
  EXPECT_THROW(client.receiveWithin(kDeadline), DisconnectedException);
  client.finalize();
  // Unlike a timeout (no value) or a lost connection (an exception), an unconnected client returns
  // a value, with null data, and does not wait for the limit.
  const std::optional<Buffer> unconnected = client.receiveWithin(kDeadline);
  ASSERT_TRUE(unconnected.has_value());
  EXPECT_EQ(unconnected->data(), nullptr);
}

TEST_F(ClientWithRawServer, FrameLengthLimitHoldsInBothDirections) {
  client.setMaxFrameLength(10);
  EXPECT_EQ(client.maxFrameLength(), 10u);
  EXPECT_THROW(client.send(Buffer(pattern(11))), networking::FrameTooLongError);
  // The limit is inclusive and counts the payload without the header. That this is the first frame
  // the server reads shows that the refused one left no bytes.
  client.send(Buffer(pattern(10)));
  EXPECT_EQ(server.receiveFrame(), pattern(10));
  server.sendFrame(pattern(10));
  EXPECT_EQ(bytesOf(client.receive()), pattern(10));
  server.sendFrame(pattern(11));
  EXPECT_THROW(client.receive(), DisconnectedException);
}

TEST(ClientLifecycle, ReconnectsAfterFinalizeAndAfterALostConnection) {
  RawListener listener;
  TestClient client;
  for (unsigned char round = 0; round < 3; ++round) {
    client.initialize("127.0.0.1", listener.port());
    ASSERT_TRUE(client.isConnected());
    RawPeer server = listener.accept();
    server.sendFrame({'g', round});
    EXPECT_EQ(bytesOf(client.receive()), (Bytes{'g', round}));
    client.record();
    server.sendFrame({'m', round});
    // The recorder keeps the messages of earlier rounds, so round 2 waits for three.
    EXPECT_EQ(client.received.waitFor(round + 1u).back(), (Bytes{'m', round}));
    if (round % 2 == 0) {
      server.close();  // lost: the receive thread ends by itself
      // The next round calls initialize with no finalize in between: a connection that ended by
      // itself must not block a new one.
      ASSERT_TRUE(waitUntil([&] { return !client.isConnected(); }));
    } else {
      client.finalize();
      EXPECT_TRUE(server.seesEnd());
    }
  }
}

TEST(ClientLifecycle, DestructionWithoutFinalizeStopsTheThreadAndClosesTheSocket) {
  RawListener listener;
  const int before = openDescriptors();
  RawPeer server;
  {
    // The plain base class is used because TestClient's destructor would call finalize itself.
    networking::TCPClientAbstraction client(2048);
    client.initialize("127.0.0.1", listener.port());
    server = listener.accept();
    client.passiveReceive([](int, Buffer) {});
    server.sendFrame({1, 2, 3});
  }
  EXPECT_TRUE(server.seesEnd());
  EXPECT_EQ(openDescriptors(), before + 1);  // the server's side, held by the test
}

// The owner quits at the moment the connection drops, or the callback itself
// calls finalize: exactly one call shuts down, and the owner's returns after it.
TEST(ClientShutdown, ConcurrentFinalizeFromBothThreads) {
  for (int round = 0; round < 100; ++round) {
    RawListener listener;
    TestClient client;
    client.initialize("127.0.0.1", listener.port());
    RawPeer server = listener.accept();
    // Even rounds race two finalize calls; odd rounds race the owner's with the thread noticing
    // the close.
    const bool callbackFinalizes = round % 2 == 0;
    client.passiveReceive([&](int, Buffer) {
      if (callbackFinalizes) {
        client.finalize();
      }
    });
    server.sendAll(frame({1}));
    server.close();
    // Must return only after the callbacks have ended, since they refer to callbackFinalizes,
    // which is destroyed before client.
    client.finalize();
    EXPECT_FALSE(client.isConnected());
  }
}

}  // namespace
