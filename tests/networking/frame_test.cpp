// The framed transfers of TCPAbstraction on real loopback connections.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "networking/TCPAbstraction.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using networking::DisconnectedException;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An endpoint that exposes the primitives, ready to use on any socket.
class FrameEndpoint : public networking::TCPAbstraction {
 public:
  explicit FrameEndpoint(int bufSize = 2048, milliseconds stall = networking::kNoTimeLimit)
      : TCPAbstraction(bufSize, stall) {
    connected = true;
  }
  using TCPAbstraction::_awaitingMessage;
  using TCPAbstraction::_receive;
  using TCPAbstraction::_receiveFrame;
  using TCPAbstraction::_requestStop;
  using TCPAbstraction::_send;
  using TCPAbstraction::_sendFrame;
  using TCPAbstraction::connected;
};

// A connection between an endpoint's socket and a raw peer.
struct Connection {
  Connection() {
    auto [near, far] = loopbackPair();
    endpointSide = std::move(near);
    peer = std::move(far);
  }
  int socket() const { return endpointSide.fd(); }
  Socket endpointSide;
  RawPeer peer;
};

milliseconds since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

struct HeaderRow {
  std::uint32_t length;
  Bytes header;
};

void PrintTo(const HeaderRow& row, std::ostream* os) {
  *os << "length " << row.length;
}

class FrameHeader : public testing::TestWithParam<HeaderRow> {};

TEST_P(FrameHeader, PrecedesThePayloadOnTheWire) {
  Connection connection;
  FrameEndpoint endpoint;
  const Bytes payload = pattern(GetParam().length);
  std::thread writer([&] { endpoint._sendFrame(connection.socket(), Buffer(payload)); });
  EXPECT_EQ(connection.peer.receive(networking::kFrameHeaderSize), GetParam().header);
  EXPECT_EQ(connection.peer.receive(payload.size()), payload);
  writer.join();
}

INSTANTIATE_TEST_SUITE_P(Lengths, FrameHeader,
                         testing::Values(HeaderRow{0, {0x21, 0x69, 0, 0, 0, 0}},
                                         HeaderRow{300, {0x21, 0x69, 0, 0, 1, 0x2C}},
                                         HeaderRow{480, {0x21, 0x69, 0, 0, 1, 0xE0}},
                                         HeaderRow{70000, {0x21, 0x69, 0, 1, 0x11, 0x70}}));

struct TransferRow {
  int bufSize;
  std::size_t size;
};

void PrintTo(const TransferRow& row, std::ostream* os) {
  *os << row.size << " bytes in chunks of " << row.bufSize;
}

class FrameTransfer : public testing::TestWithParam<TransferRow> {};

TEST_P(FrameTransfer, DeliversThePayloadWhole) {
  Connection connection;
  FrameEndpoint endpoint(GetParam().bufSize);
  const Bytes payload = pattern(GetParam().size);
  std::thread writer([&] { connection.peer.sendAll(frame(payload)); });
  const Buffer received = endpoint._receiveFrame(connection.socket());
  writer.join();
  EXPECT_EQ(bytesOf(received), payload);
  EXPECT_EQ(received.data() == nullptr, payload.empty());

  std::thread reader([&] { EXPECT_EQ(connection.peer.receiveFrame(), payload); });
  endpoint._sendFrame(connection.socket(), Buffer(payload));
  reader.join();
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameTransfer,
                         testing::Values(TransferRow{2048, 0}, TransferRow{2048, 1},
                                         TransferRow{2048, 2047}, TransferRow{2048, 2048},
                                         TransferRow{2048, 2049}, TransferRow{2048, 300000},
                                         TransferRow{1, 5}, TransferRow{7, 1000}));

TEST(FrameReader, IgnoresTheFirstTwoHeaderBytes) {
  Connection connection;
  FrameEndpoint endpoint;
  Bytes bytes = header(3, 'X', 0);
  bytes.insert(bytes.end(), {1, 2, 3});
  connection.peer.sendAll(bytes);
  EXPECT_EQ(bytesOf(endpoint._receiveFrame(connection.socket())), (Bytes{1, 2, 3}));
}

TEST(FrameReader, PeerClosingBetweenHeaderAndPayloadIsADisconnection) {
  Connection connection;
  FrameEndpoint endpoint;
  Bytes bytes = header(10);
  bytes.insert(bytes.end(), {1, 2, 3, 4});
  connection.peer.sendAll(bytes);
  connection.peer.close();
  EXPECT_THROW(endpoint._receiveFrame(connection.socket()), DisconnectedException);
}

class OversizedHeader : public testing::TestWithParam<std::uint32_t> {};

TEST_P(OversizedHeader, IsRefusedWithoutWaitingForThePayload) {
  Connection connection;
  FrameEndpoint endpoint(2048, networking::kStallTimeout);
  connection.peer.sendAll(header(GetParam()));
  const auto start = steady_clock::now();
  EXPECT_THROW(endpoint._receiveFrame(connection.socket()), DisconnectedException);
  EXPECT_LT(since(start), networking::kStallTimeout);
}

INSTANTIATE_TEST_SUITE_P(Lengths, OversizedHeader,
                         testing::Values(networking::kMaxFrameLength + 1, 0x80000000u,
                                         0xFFFFFFFFu));

TEST(FrameReader, AcceptsAPayloadOfTheMaximumLength) {
  Connection connection;
  FrameEndpoint endpoint;
  const Bytes payload(networking::kMaxFrameLength, 0xAB);
  std::thread writer([&] { connection.peer.sendAll(frame(payload)); });
  const Buffer received = endpoint._receiveFrame(connection.socket());
  writer.join();
  EXPECT_EQ(static_cast<std::uint32_t>(received.length()), networking::kMaxFrameLength);
  EXPECT_EQ(bytesOf(received), payload);
}

TEST(FramePrimitives, DoNoInputOrOutputWhileNotConnected) {
  Connection connection;
  FrameEndpoint endpoint;
  connection.peer.sendAll({1, 2, 3});
  ASSERT_TRUE(waitUntil([&] { return endpoint._awaitingMessage(connection.socket()); }));

  endpoint.connected = false;
  EXPECT_FALSE(endpoint._awaitingMessage(connection.socket()));
  const Buffer nothing = endpoint._receive(connection.socket(), 3);
  EXPECT_EQ(nothing.data(), nullptr);
  EXPECT_EQ(nothing.length(), 0);
  EXPECT_EQ(endpoint._receiveFrame(connection.socket()).length(), 0);
  endpoint._send(connection.socket(), Buffer(Bytes{9, 9}));

  endpoint.connected = true;
  EXPECT_EQ(bytesOf(endpoint._receive(connection.socket(), 3)), (Bytes{1, 2, 3}));
  endpoint._send(connection.socket(), Buffer(Bytes{4}));
  EXPECT_EQ(connection.peer.receive(1), Bytes{4});
}

TEST(FramePrimitives, AwaitingMessageSeesDataAndTheEndOfTheStream) {
  Connection connection;
  FrameEndpoint endpoint;
  EXPECT_FALSE(endpoint._awaitingMessage(connection.socket()));
  connection.peer.close();
  EXPECT_TRUE(waitUntil([&] { return endpoint._awaitingMessage(connection.socket()); }));
  EXPECT_THROW(endpoint._receive(connection.socket(), 1), DisconnectedException);
}

TEST(FrameWriter, WritingToAClosedPeerRaisesNoSignal) {
  Connection connection;
  FrameEndpoint endpoint;
  connection.peer.close();
  // The first writes may still be taken by the system; the reset that they
  // provoke fails a later one.
  const auto write = [&] {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      endpoint._sendFrame(connection.socket(), Buffer(pattern(4096)));
    }
  };
  EXPECT_THROW(write(), DisconnectedException);
}

TEST(FrameTransfers, StallingPeerIsADisconnectionAfterTheStallTimeout) {
  Connection connection;
  FrameEndpoint endpoint(2048, networking::kStallTimeout);
  connection.peer.sendAll(halfFrame());
  auto start = steady_clock::now();
  EXPECT_THROW(endpoint._receiveFrame(connection.socket()), DisconnectedException);
  EXPECT_GE(since(start), networking::kStallTimeout);

  // The peer reads nothing: the socket buffers fill up and the write stalls.
  const Buffer large(Bytes(networking::kMaxFrameLength, 0));
  start = steady_clock::now();
  EXPECT_THROW(endpoint._sendFrame(connection.socket(), large), DisconnectedException);
  EXPECT_GE(since(start), networking::kStallTimeout);
}

TEST(FrameTransfers, StopRequestEndsWaitingTransfersAtOnce) {
  Connection connection;
  FrameEndpoint endpoint;  // no stall limit: only the stop request can end the waits
  connection.peer.sendAll(header(100));
  auto reading = std::async(std::launch::async, [&] {
    EXPECT_THROW(endpoint._receiveFrame(connection.socket()), DisconnectedException);
  });
  auto writing = std::async(std::launch::async, [&] {
    const Buffer large(Bytes(networking::kMaxFrameLength, 0));
    EXPECT_THROW(endpoint._send(connection.socket(), large), DisconnectedException);
  });
  // Give the transfers a moment to block; the assertions hold either way.
  std::this_thread::sleep_for(milliseconds(50));
  endpoint._requestStop();
  EXPECT_EQ(reading.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(writing.wait_for(kDeadline), std::future_status::ready);
}

void ignoreSignal(int) {}

TEST(FrameTransfers, InterruptedCallsAreRetried) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: blocked calls fail with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Connection connection;
  FrameEndpoint endpoint;
  const Bytes payload = pattern(5000);
  std::promise<pthread_t> readerThread;
  auto reading = std::async(std::launch::async, [&] {
    readerThread.set_value(pthread_self());
    return bytesOf(endpoint._receiveFrame(connection.socket()));
  });
  const pthread_t reader = readerThread.get_future().get();
  const Bytes bytes = frame(payload);
  connection.peer.sendAll(Bytes(bytes.begin(), bytes.begin() + 100));
  for (int signal = 0; signal < 50; ++signal) {
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(milliseconds(2));
  }
  connection.peer.sendAll(Bytes(bytes.begin() + 100, bytes.end()));
  EXPECT_EQ(reading.get(), payload);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
