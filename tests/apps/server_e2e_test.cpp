#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "encoding/pack.hpp"
#include "harness.hpp"
#include "imaging/PackImage.hpp"
#include "jpeg.hpp"

namespace {

using encoding::Bytearray;
using harness::ChildProcess;
using harness::kPromptly;
using loopback::RawPeer;

// More than a test sees: a peer connects within a few repaints of the start.
constexpr int kColoursSeen = 40;

const Bytearray kFrameSizeMessage{0x21, 0x69, 0x00, 0x00, 0x00, 0x1A, 0x21, 0x5B, 0x21, 0x69, 0x00,
                                  0x00, 0x00, 0x03, 0x21, 0x69, 0x00, 0x00, 0x01, 0xE0, 0x21, 0x69,
                                  0x00, 0x00, 0x02, 0x80, 0x21, 0x69, 0x00, 0x00, 0x00, 0x03};

uint32_t bigEndian(const Bytearray& bytes, std::size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
}

// One image message, checked for its layout: "JP", the packed int L, then L
// bytes of a progressive JPEG stream that decodes to a 480 x 640 colour frame
// of one of the seeded colours. Returns that colour's index, -1 otherwise.
int checkImageMessage(const Bytearray& payload) {
  if (payload.size() < 8) {
    ADD_FAILURE() << "image message of " << payload.size() << " bytes";
    return -1;
  }
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 4), "JP!i");
  EXPECT_EQ(bigEndian(payload, 4) + 8u, payload.size());
  EXPECT_TRUE(isProgressiveJpeg(Bytearray(payload.begin() + 8, payload.end())));
  const auto [next, value] = encoding::Packer::unpack(payload, 0);
  EXPECT_EQ(next, static_cast<int>(payload.size()));
  const cv::Mat& image = value.value<cv::Mat>();
  EXPECT_EQ(image.rows, 480);
  EXPECT_EQ(image.cols, 640);
  EXPECT_EQ(image.type(), CV_8UC3);
  const std::vector<cv::Scalar> colours = harness::seededColours(kColoursSeen);
  const int index = harness::colourIndex(colours, cv::mean(image));
  if (index >= 0) {
    cv::Mat difference;
    cv::absdiff(image, colours[static_cast<std::size_t>(index)], difference);
    double largest = 0;
    cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
    EXPECT_LE(largest, 4.0) << "the frame is not of one colour";
  }
  return index;
}

class ServerProgram : public testing::Test {
 protected:
  void SetUp() override {
    server.emplace(std::vector<std::string>{FRAMESTREAM_SERVER, "--port=" + std::to_string(port)});
    ASSERT_TRUE(server->waitForOutput("port start\n")) << server->standardError();
  }

  // A viewer's connection, once its frame size message has arrived.
  RawPeer greetedPeer() {
    RawPeer peer(port);
    EXPECT_EQ(peer.receive(kFrameSizeMessage.size(), kPromptly), kFrameSizeMessage);
    return peer;
  }

  // Declared first: up before the programs start, down after they are killed.
  harness::VirtualDisplay display;
  const loopback::PortReservation reservation;
  const int port = reservation.port();
  std::optional<ChildProcess> server;
};

TEST_F(ServerProgram, SendsTheFrameSizeMessageThenImagesOfTheSeededColoursInOrder) {
  RawPeer peer = greetedPeer();
  int previous = -1;
  for (int n = 0; n < 3; ++n) {
    const int index = checkImageMessage(peer.receiveFrame(kPromptly));
    ASSERT_GE(index, 0) << "image " << n << " is of no seeded colour";
    if (previous >= 0) {
      EXPECT_EQ(index, previous + 1);
    }
    previous = index;
  }
}

TEST_F(ServerProgram, SendsByteIdenticalImagesToEveryPeerWhateverAPeerSends) {
  RawPeer first = greetedPeer();
  RawPeer second = greetedPeer();
  RawPeer talker = greetedPeer();
  const std::vector<Bytearray> chatter{{}, encoding::Packer::pack(7), Bytearray(5000, 0x4A)};
  std::map<int, Bytearray> received[3];
  for (int round = 0; round < 2; ++round) {
    for (const Bytearray& message : chatter) {
      talker.sendFrame(message);
    }
    RawPeer* peers[] = {&first, &second, &talker};
    for (int peer = 0; peer < 3; ++peer) {
      Bytearray payload = peers[peer]->receiveFrame(kPromptly);
      received[peer].emplace(checkImageMessage(payload), std::move(payload));
    }
  }
  int common = 0;
  for (const auto& [index, payload] : received[0]) {
    if (received[1].count(index) != 0 && received[2].count(index) != 0) {
      EXPECT_EQ(received[1].at(index), payload) << "repaint " << index;
      EXPECT_EQ(received[2].at(index), payload) << "repaint " << index;
      ++common;
    }
  }
  EXPECT_GE(common, 1) << "the peers received no repaint in common";
}

// Viewers send nothing the server uses: it takes messages of 64 KiB at most,
// and drops a peer that announces more before it sends any of it.
TEST_F(ServerProgram, DropsAPeerAnnouncingAMessageOver64KiBAndServesOneWithin) {
  RawPeer within = greetedPeer();
  RawPeer beyond = greetedPeer();
  within.sendFrame(Bytearray(64 * 1024, 0x4A));
  beyond.sendAll(loopback::header(64 * 1024 + 1));
  EXPECT_TRUE(beyond.seesEnd(kPromptly));
  EXPECT_GE(checkImageMessage(within.receiveFrame(kPromptly)), 0);
}

TEST_F(ServerProgram, EndsOnXWithItsFourLinesAndIgnoresOtherKeys) {
  RawPeer peer = greetedPeer();
  const std::string window = harness::findWindow("emitted frame");
  for (const char* key : {"a", "Escape", "space"}) {
    harness::sendKey(window, key);
  }
  harness::typeUpperCase(window, "x");
  // A repaint after the keys: the loop still runs.
  checkImageMessage(peer.receiveFrame(kPromptly));
  checkImageMessage(peer.receiveFrame(kPromptly));
  EXPECT_TRUE(server->running());

  harness::sendKey(window, "x");
  EXPECT_EQ(server->waitForExit(harness::kPromptly), 0) << server->standardError();
  EXPECT_EQ(server->standardOutput(), "pre start\nport start\nbefore join\nafter join\n");
  EXPECT_TRUE(peer.seesEnd(kPromptly));
}

}  // namespace
