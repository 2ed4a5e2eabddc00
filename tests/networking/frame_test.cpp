// The frame format on real loopback connections: the gather write of
// TCPAbstraction and the per-connection FrameReader.
#include "networking/FrameReader.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "networking/TCPAbstraction.hpp"
#include "networking/TCPClient.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using networking::DisconnectedException;
using networking::FrameReader;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Outcome = FrameReader::Outcome;

// An endpoint that exposes the frame write, ready to use on any socket.
class FrameEndpoint : public networking::TCPAbstraction {
 public:
  explicit FrameEndpoint(milliseconds stall = networking::kNoTimeLimit)
      : TCPAbstraction(2048, stall) {
    // The frame primitives do nothing while connected is false, so it is set here without an
    // initialize.
    connected = true;
  }
  using TCPAbstraction::_awaitingMessage;
  using TCPAbstraction::_requestStop;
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

// Reads with reader until a frame is whole or the stream gives something
// other than bytes; the last outcome.
Outcome readUntilFrame(FrameReader& reader, int socket, int chunk = 2048, bool readAhead = true,
                       std::uint32_t maxLength = networking::kMaxFrameLength) {
  const auto end = steady_clock::now() + kDeadline;
  // What the caller gets if a frame was already whole or nothing became readable before the
  // deadline.
  Outcome outcome = Outcome::WouldBlock;
  // hasFrame is asked before the socket, since reading ahead may already have brought in the next
  // whole frame, and then no more bytes might come to end the wait.
  while (!reader.hasFrame() && readableBefore(socket, end)) {
    outcome = reader.readFrom(socket, maxLength, chunk, readAhead);
    if (outcome != Outcome::Progress && outcome != Outcome::WouldBlock) {
      break;
    }
  }
  return outcome;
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
  // The write runs on its own thread so that a payload larger than the socket buffers cannot block
  // the test before it reads.
  std::thread writer([&] { endpoint._sendFrame(connection.socket(), Buffer(payload)); });
  EXPECT_EQ(connection.peer.receive(networking::kFrameHeaderSize), GetParam().header);
  EXPECT_EQ(connection.peer.receive(payload.size()), payload);
  writer.join();
}

// The length follows two fixed bytes, highest byte first: 480 is 1 * 256 + 224 (0x01, 0xE0), with
// the top bit of the low byte set, and 70000 is 65536 + 17 * 256 + 112 (0x01, 0x11, 0x70).
INSTANTIATE_TEST_SUITE_P(Lengths, FrameHeader,
                         testing::Values(HeaderRow{0, {0x21, 0x69, 0, 0, 0, 0}},
                                         HeaderRow{300, {0x21, 0x69, 0, 0, 1, 0x2C}},
                                         HeaderRow{480, {0x21, 0x69, 0, 0, 1, 0xE0}},
                                         HeaderRow{70000, {0x21, 0x69, 0, 1, 0x11, 0x70}}));

struct TransferRow {
  int chunk;
  std::size_t size;
  bool readAhead;
};

void PrintTo(const TransferRow& row, std::ostream* os) {
  *os << row.size << " bytes, read-ahead " << (row.readAhead ? row.chunk : 0);
}

class FrameTransfer : public testing::TestWithParam<TransferRow> {};

TEST_P(FrameTransfer, DeliversEveryPayloadWholeAndInOrder) {
  Connection connection;
  FrameEndpoint endpoint;
  const Bytes payload = pattern(GetParam().size);
  // Not empty even after an empty first payload (0 / 2 + 1 = 1), so the reader must get past a
  // frame with no bytes and still find the next.
  const Bytes second = pattern(GetParam().size / 2 + 1);
  std::thread writer([&] {
    endpoint._sendFrame(connection.socket(), Buffer(payload));
    endpoint._sendFrame(connection.socket(), Buffer(second));
  });
  FrameReader reader;
  for (const Bytes* expected : {&payload, &second}) {
    ASSERT_NE(readUntilFrame(reader, connection.peer.fd(), GetParam().chunk, GetParam().readAhead),
              Outcome::Closed);
    ASSERT_TRUE(reader.hasFrame());
    const Buffer received = reader.takeFrame();
    EXPECT_EQ(bytesOf(received), *expected);
    EXPECT_EQ(received.data() == nullptr, expected->empty());
  }
  writer.join();
  EXPECT_FALSE(reader.hasFrame());
  EXPECT_FALSE(reader.midFrame());
}

// The sizes lie just under, at and just over the chunk of 2048, and far beyond it. A chunk of 1 is
// smaller than the header itself.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameTransfer,
                         testing::Values(TransferRow{2048, 0, true}, TransferRow{2048, 1, true},
                                         TransferRow{2048, 2047, true},
                                         TransferRow{2048, 2048, true},
                                         TransferRow{2048, 2049, false},
                                         TransferRow{2048, 300000, true},
                                         TransferRow{2048, 300000, false}, TransferRow{1, 5, true},
                                         TransferRow{7, 1000, false}));

TEST(FrameReader, TakesAStreamSplitAnywhere) {
  Bytes stream = frame(pattern(10));
  const Bytes empty = frame({});
  const Bytes last = frame(pattern(300));
  stream.insert(stream.end(), empty.begin(), empty.end());
  stream.insert(stream.end(), last.begin(), last.end());
  // The stream has 16 + 6 + 306 = 328 bytes, so the pieces run from 1 to 297. Single bytes cut
  // every header apart; a first piece of 38 holds two whole frames and 16 bytes of the third.
  for (std::size_t piece = 1; piece <= stream.size(); piece += 37) {
    FrameReader reader;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.consume(stream.data() + at, std::min(piece, stream.size() - at),
                                 networking::kMaxFrameLength));
    }
    // Nothing has been taken yet, so the reader must have queued all three frames in order, the
    // empty one included.
    ASSERT_TRUE(reader.hasFrame());
    EXPECT_EQ(bytesOf(reader.takeFrame()), pattern(10)) << "pieces of " << piece;
    EXPECT_EQ(reader.takeFrame().data(), nullptr);
    EXPECT_EQ(bytesOf(reader.takeFrame()), pattern(300));
    EXPECT_FALSE(reader.hasFrame());
  }
}

TEST(FrameReader, IgnoresTheFirstTwoHeaderBytes) {
  Connection connection;
  Bytes bytes = header(3, 'X', 0);
  bytes.insert(bytes.end(), {1, 2, 3});
  connection.peer.sendAll(bytes);
  FrameReader reader;
  readUntilFrame(reader, connection.socket());
  ASSERT_TRUE(reader.hasFrame());
  EXPECT_EQ(bytesOf(reader.takeFrame()), (Bytes{1, 2, 3}));
}

TEST(FrameReader, KeepsAHalfFrameAndReportsThePeerClosing) {
  Connection connection;
  connection.peer.sendAll(halfFrame());
  FrameReader reader;
  const auto end = steady_clock::now() + kDeadline;
  // Stops as soon as part of a frame is held; waiting for a whole one would use up the deadline,
  // as the rest never comes.
  while (!reader.midFrame() && readableBefore(connection.socket(), end)) {
    reader.readFrom(connection.socket(), networking::kMaxFrameLength, 2048, true);
  }
  EXPECT_TRUE(reader.midFrame());
  EXPECT_FALSE(reader.hasFrame());
  connection.peer.close();
  // readUntilFrame starts from WouldBlock, so Closed can only come from the reader. The half frame
  // is not handed out.
  EXPECT_EQ(readUntilFrame(reader, connection.socket()), Outcome::Closed);
  EXPECT_FALSE(reader.hasFrame());
}

TEST(FrameReader, LeavesTheNextFrameInTheSocketWithoutReadAhead) {
  Connection connection;
  Bytes stream = frame({1, 2});
  const Bytes next = frame({3});
  stream.insert(stream.end(), next.begin(), next.end());
  connection.peer.sendAll(stream);
  FrameReader reader;
  // Without read-ahead the reader takes the 8 bytes of the first frame and must leave the 7 of the
  // second in the socket, where a different reader can still find them.
  readUntilFrame(reader, connection.socket(), 2048, false);
  ASSERT_TRUE(reader.hasFrame());
  EXPECT_EQ(bytesOf(reader.takeFrame()), (Bytes{1, 2}));
  EXPECT_FALSE(reader.hasFrame());
  // Reads the socket directly, past the reader. After this move connection.socket() must not be
  // used.
  const Bytes rest = RawPeer(std::move(connection.endpointSide)).receive(next.size());
  EXPECT_EQ(rest, next);
}

struct LimitRow {
  std::uint32_t limit;
  std::uint32_t length;
};

void PrintTo(const LimitRow& row, std::ostream* os) {
  *os << "length " << row.length << " over limit " << row.limit;
}

class OversizedHeader : public testing::TestWithParam<LimitRow> {};

TEST_P(OversizedHeader, IsRefusedWithoutWaitingForThePayload) {
  Connection connection;
  connection.peer.sendAll(header(GetParam().length));
  FrameReader reader;
  EXPECT_EQ(readUntilFrame(reader, connection.socket(), 2048, true, GetParam().limit),
            Outcome::TooLong);
  // The refusal lasts: no bytes follow the header, so a reader that had forgotten it would find
  // nothing to read here.
  EXPECT_EQ(reader.readFrom(connection.socket(), GetParam().limit, 2048, true), Outcome::TooLong);
  EXPECT_FALSE(reader.hasFrame());
}

// The lengths from 0x80000000 up would be negative as signed 32-bit numbers. The last row is below
// its limit of 0xFFFFFFFF and still refused, so the limit passed in is not the only bound.
INSTANTIATE_TEST_SUITE_P(Lengths, OversizedHeader,
                         testing::Values(LimitRow{networking::kMaxFrameLength,
                                                  networking::kMaxFrameLength + 1},
                                         LimitRow{networking::kMaxFrameLength, 0x80000000u},
                                         LimitRow{networking::kMaxFrameLength, 0xFFFFFFFFu},
                                         LimitRow{100, 101}, LimitRow{0xFFFFFFFFu, 0x80000000u}));

TEST(FrameReader, AcceptsAPayloadOfTheLimit) {
  for (const std::uint32_t limit : {std::uint32_t{100}, networking::kMaxFrameLength}) {
    Connection connection;
    const Bytes payload(limit, 0xAB);
    std::thread writer([&] { connection.peer.sendAll(frame(payload)); });
    FrameReader reader;
    readUntilFrame(reader, connection.socket(), 2048, true, limit);
    // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
    // joinable would end the whole program.
    writer.join();
    ASSERT_TRUE(reader.hasFrame());
    EXPECT_EQ(bytesOf(reader.takeFrame()), payload);
  }
}

TEST(FrameWriter, RefusesAPayloadOverTheLimitWritingNothing) {
  Connection connection;
  FrameEndpoint endpoint;
  EXPECT_EQ(endpoint.maxFrameLength(), networking::kMaxFrameLength);
  endpoint.setMaxFrameLength(10);
  EXPECT_THROW(endpoint._sendFrame(connection.socket(), Buffer(pattern(11))),
               networking::FrameTooLongError);
  EXPECT_THROW(endpoint._sendFrame(connection.socket(), Buffer(pattern(11))), std::length_error);
  // The peer's first frame being this one shows that neither refused write put even a header on
  // the wire.
  endpoint._sendFrame(connection.socket(), Buffer(pattern(10)));
  EXPECT_EQ(connection.peer.receiveFrame(), pattern(10));
}

TEST(FramePrimitives, DoNoInputOrOutputWhileNotConnected) {
  Connection connection;
  FrameEndpoint endpoint;
  connection.peer.sendAll({1, 2, 3});
  ASSERT_TRUE(waitUntil([&] { return endpoint._awaitingMessage(connection.socket()); }));

  // With bytes known to wait, false can only come from the flag and not from an empty socket.
  endpoint.connected = false;
  EXPECT_FALSE(endpoint._awaitingMessage(connection.socket()));
  // Dropped without an exception: the first frame the peer gets is the later one with the byte 4.
  endpoint._sendFrame(connection.socket(), Buffer(Bytes{9, 9}));
  endpoint.connected = true;
  endpoint._sendFrame(connection.socket(), Buffer(Bytes{4}));
  EXPECT_EQ(connection.peer.receiveFrame(), Bytes{4});
}

TEST(FramePrimitives, AwaitingMessageSeesDataAndTheEndOfTheStream) {
  Connection connection;
  FrameEndpoint endpoint;
  EXPECT_FALSE(endpoint._awaitingMessage(connection.socket()));
  connection.peer.close();
  // The end of the stream counts as something to read, so a caller goes on to read and learns of
  // the closing there.
  EXPECT_TRUE(waitUntil([&] { return endpoint._awaitingMessage(connection.socket()); }));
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
  // By default SIGPIPE would end the whole test program, so reaching the exception is itself the
  // proof.
  EXPECT_THROW(write(), DisconnectedException);
}

TEST(FrameWriter, PeerThatTakesNothingIsADisconnectionAfterTheStallTimeout) {
  Connection connection;
  FrameEndpoint endpoint(kShortStall);
  // The peer reads nothing: the socket buffers fill up and the write stalls.
  const Buffer large(Bytes(networking::kMaxFrameLength, 0));
  const auto start = steady_clock::now();
  EXPECT_THROW(endpoint._sendFrame(connection.socket(), large), DisconnectedException);
  EXPECT_GE(since(start), kShortStall);
}

TEST(FrameWriter, StopRequestEndsAWaitingWriteAtOnce) {
  Connection connection;
  FrameEndpoint endpoint;  // no stall limit: only the stop request can end the wait
  // The exception is checked inside the task, so the future below only tells whether the write
  // ended in time.
  auto writing = std::async(std::launch::async, [&] {
    const Buffer large(Bytes(networking::kMaxFrameLength, 0));
    EXPECT_THROW(endpoint._sendFrame(connection.socket(), large), DisconnectedException);
  });
  // Once bytes wait in the socket the write has started; the assertion holds
  // whether or not it already waits for the peer.
  EXPECT_TRUE(waitUntil([&] {
    int waiting = 0;
    // SIOCOUTQ gives the bytes still in the socket's send queue. Once the peer's receive buffer is
    // full they stay there, since nobody reads.
    return ioctl(connection.socket(), SIOCOUTQ, &waiting) == 0 && waiting > 0;
  }));
  endpoint._requestStop();
  EXPECT_EQ(writing.wait_for(kDeadline), std::future_status::ready);
}

// A handler must exist: an ignored signal interrupts no call, and the default action of SIGUSR1
// ends the process.
void ignoreSignal(int) {}

TEST(FrameTransfers, InterruptedCallsAreRetried) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: blocked calls fail with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const RawListener listener;
  networking::TCPClientAbstraction client(2048);
  client.initialize("127.0.0.1", listener.port());
  const RawPeer server = listener.accept();
  const Bytes payload = pattern(5000);
  std::promise<pthread_t> readerThread;
  auto reading = std::async(std::launch::async, [&] {
    readerThread.set_value(pthread_self());
    return bytesOf(client.receive());
  });
  const pthread_t reader = readerThread.get_future().get();
  const Bytes bytes = frame(payload);
  // The header and 94 payload bytes: the reader is left waiting in the middle of the frame.
  server.sendAll(Bytes(bytes.begin(), bytes.begin() + 100));
  for (int signal = 0; signal < 50; ++signal) {
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(milliseconds(2));
  }
  // Sent only after the last signal. Until then the frame is incomplete, so the reader thread
  // cannot finish and its id stays valid for pthread_kill.
  server.sendAll(Bytes(bytes.begin() + 100, bytes.end()));
  EXPECT_EQ(reading.get(), payload);
  // The action is process-wide, so the old one is put back for later tests.
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
