// The client endpoint against a server played by hand (raw sockets) or by
// the server endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "networking/TCPClient.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using networking::DisconnectedException;
using networking::TCPClientAbstraction;

// A client endpoint that exposes its connected flag, finalised on destruction.
class TestClient : public TCPClientAbstraction {
 public:
  TestClient() : TCPClientAbstraction(2048) {}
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
  const int before = openDescriptors();
  for (int attempt = 0; attempt < 20; ++attempt) {
    testing::internal::CaptureStdout();
    client.initialize(GetParam().address, port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().line + "\n");
    EXPECT_FALSE(client.isConnected());
  }
  EXPECT_EQ(openDescriptors(), before);
  const Buffer nothing = client.receive();
  EXPECT_EQ(nothing.data(), nullptr);
  EXPECT_FALSE(client.hasMessage());
}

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
  EXPECT_EQ(server.receive(6), (Bytes{0x21, 0x69, 0, 0, 0x01, 0x2C}));
  EXPECT_EQ(server.receive(300), payload);
}

TEST_F(ClientWithRawServer, ReceiveReadsWholeMessagesWhateverTheMagic) {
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
  EXPECT_TRUE(client.isConnected());
}

TEST_F(ClientWithRawServer, OversizedHeaderIsALostConnection) {
  server.sendAll(header(networking::kMaxFrameLength + 1));
  EXPECT_THROW(client.receive(), DisconnectedException);
}

TEST_F(ClientWithRawServer, ReceiveThreadDeliversEveryMessageInOrder) {
  client.record();
  for (const std::size_t size : {0, 1, 2048, 70000}) {
    server.sendAll(frame(pattern(size)));
  }
  const std::vector<Bytes> received = client.received.waitFor(4);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_TRUE(received[0].empty());
  EXPECT_EQ(received[3], pattern(70000));
}

TEST_F(ClientWithRawServer, ReceiveThreadEndsByItselfWhenTheServerGoes) {
  client.record();
  server.close();
  ASSERT_TRUE(waitUntil([&] { return !client.isConnected(); }));
  testing::internal::CaptureStdout();
  client.finalize();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ClientWithRawServer, ReceiveThreadTreatsAnOversizedHeaderAsALostConnection) {
  client.record();
  server.sendAll(header(0xFFFFFFFFu));
  EXPECT_TRUE(waitUntil([&] { return !client.isConnected(); }));
  EXPECT_TRUE(server.seesEnd());
}

TEST_F(ClientWithRawServer, FinalizeWithoutThreadClosesTheSocketOnce) {
  client.finalize();
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(server.seesEnd());
  const int before = openDescriptors();
  client.finalize();
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ClientWithRawServer, FinalizeReturnsWithAHalfMessagePending) {
  client.record();
  server.sendAll(halfFrame());
  auto finalizing = std::async(std::launch::async, [&] { client.finalize(); });
  ASSERT_EQ(finalizing.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(client.received.items().empty());
}

// The owner quits at the moment the connection drops, or the callback itself
// calls finalize: exactly one call shuts down, and the owner's returns after it.
TEST(ClientShutdown, ConcurrentFinalizeFromBothThreads) {
  for (int round = 0; round < 100; ++round) {
    RawListener listener;
    TestClient client;
    client.initialize("127.0.0.1", listener.port());
    RawPeer server = listener.accept();
    const bool callbackFinalizes = round % 2 == 0;
    client.passiveReceive([&](int, Buffer) {
      if (callbackFinalizes) {
        client.finalize();
      }
    });
    server.sendAll(frame({1}));
    server.close();
    client.finalize();
    EXPECT_FALSE(client.isConnected());
  }
}

}  // namespace
