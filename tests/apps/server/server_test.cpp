// The Server class on loopback: its greeting, byte for byte, and the image
// messages it hands to every viewer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Options.hpp"
#include "Server.hpp"
#include "command_line.hpp"
#include "encoding/pack.hpp"
#include "imaging/PackImage.hpp"
#include "loopback.hpp"

namespace {

using loopback::Bytes;
using loopback::RawPeer;
using std::chrono::milliseconds;

struct SizeRow {
  std::string name;
  cv::Mat first;
  Bytes payload;  // the frame size message, as it goes on the wire after the header
};

void PrintTo(const SizeRow& row, std::ostream* os) {
  *os << row.name;
}

class ServerFrameSizeMessage : public testing::TestWithParam<SizeRow> {};

TEST_P(ServerFrameSizeMessage, IsThePackedListOfRowsColumnsAndChannels) {
  const SizeRow& row = GetParam();
  const Server server(row.first);
  EXPECT_EQ(Bytes(server.sizeBuffer.data(), server.sizeBuffer.data() + server.sizeBuffer.length()),
            row.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerFrameSizeMessage,
    testing::Values(
        SizeRow{"TheColours",
                cv::Mat::zeros(480, 640, CV_8UC3),
                {0x21, 0x5B, 0x21, 0x69, 0x00, 0x00, 0x00, 0x03, 0x21, 0x69, 0x00, 0x00, 0x01,
                 0xE0, 0x21, 0x69, 0x00, 0x00, 0x02, 0x80, 0x21, 0x69, 0x00, 0x00, 0x00, 0x03}},
        SizeRow{"AGreyImage",
                cv::Mat::zeros(120, 70000, CV_8UC1),
                {0x21, 0x5B, 0x21, 0x69, 0x00, 0x00, 0x00, 0x03, 0x21, 0x69, 0x00, 0x00, 0x00,
                 0x78, 0x21, 0x69, 0x00, 0x01, 0x11, 0x70, 0x21, 0x69, 0x00, 0x00, 0x00, 0x01}}),
    [](const testing::TestParamInfo<SizeRow>& row) { return row.param.name; });

// A started server on a port of the test's own.
class StartedServer : public testing::Test {
 protected:
  StartedServer() : server(cv::Mat::zeros(48, 64, CV_8UC3)) {
    ArgumentParser parser;
    addServerOptions(parser);
    server.start(command_line::parse(parser, {"-p", std::to_string(reservation.port())}));
  }
  ~StartedServer() override { server.stop(); }

  // A viewer that has read its greeting.
  RawPeer greetedViewer() {
    RawPeer viewer(reservation.port());
    const Bytes greeting = viewer.receiveFrame(milliseconds(5000));
    EXPECT_EQ(greeting, Bytes(server.sizeBuffer.data(),
                              server.sizeBuffer.data() + server.sizeBuffer.length()));
    return viewer;
  }

  // Sends frame until viewer has a message to read: a greeted viewer is
  // listed for broadcasts a moment after its greeting left.
  void sendUntilReadable(const cv::Mat& frame, const RawPeer& viewer) {
    const auto message = std::make_shared<const networking::Buffer>(encoding::Packer::pack(frame));
    EXPECT_TRUE(loopback::waitUntil([&] {
      server.send(message);
      return loopback::readableBefore(viewer.fd(),
                                      std::chrono::steady_clock::now() + milliseconds(10));
    }));
  }

  loopback::PortReservation reservation;
  Server server;
};

cv::Mat imageOf(const Bytes& payload) {
  const auto [next, value] = encoding::Packer::unpack(payload, 0);
  return value.value<cv::Mat>();
}

TEST_F(StartedServer, GreetsEveryViewerThenSendsEachOneWhatIsSent) {
  const RawPeer first = greetedViewer();
  const RawPeer second = greetedViewer();
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(20, 140, 220));
  sendUntilReadable(frame, first);
  for (const RawPeer* viewer : {&first, &second}) {
    const cv::Mat image = imageOf(viewer->receiveFrame(milliseconds(5000)));
    ASSERT_EQ(image.size(), frame.size());
    const cv::Scalar mean = cv::mean(image);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(mean[channel], frame.at<cv::Vec3b>(0, 0)[channel], 3);
    }
  }
}

TEST_F(StartedServer, DiscardsWhatAViewerSendsAndKeepsServingIt) {
  const RawPeer viewer = greetedViewer();
  viewer.sendFrame(Bytes(100, 'j'));
  viewer.sendAll(Bytes{'!', 'i', 0, 0, 0, 2, 'n', 'o'});
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(200, 10, 10));
  sendUntilReadable(frame, viewer);
  EXPECT_EQ(imageOf(viewer.receiveFrame(milliseconds(5000))).size(), frame.size());
}

TEST_F(StartedServer, AResizeGreetsNewViewersWithTheNewSizeAndKeepsTheConnectedOnes) {
  const RawPeer before = greetedViewer();
  server.resize(encoding::List{240, 320, 3});
  const RawPeer after(reservation.port());
  const networking::Buffer resized = encoding::Packer::pack(encoding::List{240, 320, 3});
  EXPECT_EQ(after.receiveFrame(milliseconds(5000)),
            Bytes(resized.data(), resized.data() + resized.length()));
  // A message packed elsewhere goes to both as it is.
  const auto message = std::make_shared<const networking::Buffer>(
      encoding::Packer::pack(cv::Mat(240, 320, CV_8UC3, cv::Scalar(1, 2, 3))));
  EXPECT_TRUE(loopback::waitUntil([&] {
    server.send(message);
    return loopback::readableBefore(after.fd(),
                                    std::chrono::steady_clock::now() + milliseconds(10));
  }));
  const Bytes expected(message->data(), message->data() + message->length());
  EXPECT_EQ(after.receiveFrame(milliseconds(5000)), expected);
  EXPECT_EQ(before.receiveFrame(milliseconds(5000)), expected);
}

}  // namespace
