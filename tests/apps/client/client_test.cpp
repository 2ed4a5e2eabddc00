// The Client class against a raw server on loopback: the first message, the
// wait for it, and the images and bad messages after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "Client.hpp"
#include "Options.hpp"
#include "command_line.hpp"
#include "encoding/pack.hpp"
#include "imaging/PackImage.hpp"
#include "loopback.hpp"
#include "networking/Exception.hpp"

namespace {

using encoding::List;
using encoding::Packer;
using loopback::Bytes;
using loopback::RawListener;
using loopback::RawPeer;
using std::chrono::milliseconds;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The client's limit for the first message. The silent-server test sits through all of it, so it
// is short.
constexpr milliseconds kShortWait{200};

// The viewer's options for a server on port.
ParsedArgs optionsFor(int port) {
  ArgumentParser parser;
  addClientOptions(parser);
  return command_line::parse(parser, {"-p", std::to_string(port)});
}

// A client that a raw server has accepted, before start reads anything.
class ConnectingClient : public testing::Test {
 protected:
  ConnectingClient() : client(kShortWait) {}
  // Runs before any member is destroyed, so the client disconnects while listener and connection
  // still exist.
  ~ConnectingClient() override { client.disconnect(); }

  // Starts the client while the server sends first (nothing when empty)
  // and, when close is set, closes the connection; the client's standard
  // output meanwhile, kept in output too when start throws.
  std::string startWith(const Bytes& first, bool close = false) {
    RawPeer accepted;
    CaptureStdout();
    // start returns only after the first message, the end of the connection or its wait, so the
    // server's part has to run beside it on another thread.
    std::thread serverSide([&] {
      accepted = listener.accept();
      if (!first.empty()) {
        accepted.sendFrame(first);
      }
      if (close) {
        accepted.close();
      }
    });
    try {
      client.start(optionsFor(listener.port()));
    } catch (...) {
      // The thread must be joined before the exception leaves, since destroying a joinable
      // std::thread terminates the process. The capture has to end here too, or the next one could
      // not begin.
      serverSide.join();
      output = GetCapturedStdout();
      throw;
    }
    serverSide.join();
    // Only after the join may this thread touch accepted. Moving it into the fixture keeps the
    // connection open for the messages a test sends later.
    connection = std::move(accepted);
    output = GetCapturedStdout();
    return output;
  }

  bool showsWithin(const cv::Size& size) {
    // Images arrive after start has returned, so the frame is polled for up to five seconds.
    // cv::Size is width by height: an image of 48 rows and 64 columns has size {64, 48}.
    return loopback::waitUntil([&] { return client.currentFrame().size() == size; },
                               milliseconds(5000));
  }

  RawListener listener;
  Client client;
  RawPeer connection;
  std::string output;
};

Bytes imageMessage(const cv::Mat& image) {
  return Packer::pack(image);
}

TEST_F(ConnectingClient, ReadsTheFrameSizeMessageThenShowsEachImage) {
  EXPECT_EQ(startWith(Packer::pack(List{48, 64, 3})), "initialize\nreceive\nthread\n");
  EXPECT_TRUE(client.alive());
  ASSERT_EQ(client.size.size(), 3u);
  EXPECT_EQ(std::any_cast<int>(client.size[0]), 48);
  EXPECT_EQ(std::any_cast<int>(client.size[1]), 64);
  EXPECT_EQ(std::any_cast<int>(client.size[2]), 3);
  // The frame size message announces a size but brings no picture.
  EXPECT_TRUE(client.currentFrame().empty());

  connection.sendFrame(imageMessage(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 250))));
  EXPECT_TRUE(showsWithin({64, 48}));
  // Channel 2 is red in OpenCV's BGR order. The image travels as JPEG, which is lossy, hence the
  // tolerance of 3.
  EXPECT_NEAR(cv::mean(client.currentFrame())[2], 250, 3);
}

// What a first message that is no frame size list leaves: a line on
// standard error, and a viewer that goes on to show the images.
struct BadFirstRow {
  std::string name;
  Bytes message;
  std::string error;  // what the line says of it
};

void PrintTo(const BadFirstRow& row, std::ostream* os) {
  *os << row.name;
}

class BadFirstMessage : public ConnectingClient, public testing::WithParamInterface<BadFirstRow> {};

TEST_P(BadFirstMessage, IsIgnoredWithOneLineAndTheImagesStillShow) {
  CaptureStderr();
  EXPECT_EQ(startWith(GetParam().message), "initialize\nreceive\nthread\n");
  // The capture ends before any image is sent, so the line must have been written by the time
  // start returns.
  const std::string error = GetCapturedStderr();
  // rfind with position 0 matches only at the very start, so nothing may come before the client's
  // line.
  EXPECT_EQ(error.rfind("client: ignored a message: ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  // A refused first message leaves no announced size behind, not even part of a list.
  EXPECT_TRUE(client.size.empty());
  connection.sendFrame(imageMessage(cv::Mat(30, 40, CV_8UC3, cv::Scalar(9, 9, 9))));
  EXPECT_TRUE(showsWithin({40, 30}));
}

// An int and an image are well-formed messages of the wrong type, and draw the same line as junk.
// The truncated list breaks off after one byte of an int.
INSTANTIATE_TEST_SUITE_P(
    Table, BadFirstMessage,
    testing::Values(
        BadFirstRow{"AnInt", Packer::pack(7), "the message holds no frame size list"},
        BadFirstRow{"AnImage", imageMessage(cv::Mat::zeros(8, 8, CV_8UC3)),
                    "the message holds no frame size list"},
        BadFirstRow{"Junk", Bytes{'x', 'y', 'z'}, "the message holds no frame size list"},
        BadFirstRow{"ATruncatedList", Bytes{'!', '[', '!', 'i', 0, 0, 0, 3, '!', 'i', 0}, ""}),
    [](const testing::TestParamInfo<BadFirstRow>& row) { return row.param.name; });

TEST_F(ConnectingClient, KeepsTheLastGoodImageThroughBadMessages) {
  startWith(Packer::pack(List{48, 64, 3}));
  connection.sendFrame(imageMessage(cv::Mat(48, 64, CV_8UC3, cv::Scalar(250, 0, 0))));
  ASSERT_TRUE(showsWithin({64, 48}));
  // Starts after the first good image, so it holds only what the three messages below cause.
  CaptureStderr();
  connection.sendFrame(Packer::pack(List{1, 2, 3}));
  // The packed length 4 matches the four bytes that follow, so the message itself is sound and the
  // refusal comes from decoding the stream.
  connection.sendFrame(Bytes{'J', 'P', '!', 'i', 0, 0, 0, 4, 0xFF, 0xD8, 0xFF, 0xD9});
  // An image of another size than announced shows all the same, said once.
  connection.sendFrame(imageMessage(cv::Mat(20, 10, CV_8UC3, cv::Scalar(0, 250, 0))));
  // The good image goes last: messages arrive in order, so once it shows, the two bad ones have
  // been dealt with and their lines can be checked.
  EXPECT_TRUE(showsWithin({10, 20}));
  const std::string error = GetCapturedStderr();
  EXPECT_NE(error.find("client: ignored a message: the message holds no image\n"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("client: ignored a message: its JPEG stream does not decode\n"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("client: images of 20 x 10 x 3 (rows x columns x channels), not 48 x 64 "
                       "x 3 as announced"),
            std::string::npos)
      << error;
  EXPECT_NEAR(cv::mean(client.currentFrame())[1], 250, 3);
}

TEST_F(ConnectingClient, ThrowsDisconnectedWhenTheServerClosesBeforeTheFrameSizeMessage) {
  EXPECT_THROW(startWith({}, true), networking::DisconnectedException);
  // startWith returned nothing because it threw, so the text comes from the member it filled
  // first. The missing thread line shows that start got no further than receiving.
  EXPECT_EQ(output, "initialize\nreceive\n");
}

TEST(Client, ReturnsUnconnectedWithoutAThreadFromARefusedPort) {
  const loopback::PortReservation refusing;
  Client client(kShortWait);
  CaptureStdout();
  // A refused connection makes start return normally, unlike a server that closes early, which
  // makes it throw.
  client.start(optionsFor(refusing.port()));
  const std::string output = GetCapturedStdout();
  EXPECT_EQ(output.rfind("initialize\n", 0), 0u) << output;
  // The last 8 characters are the word receive and its newline. What stands between the first and
  // last line is left open.
  EXPECT_EQ(output.substr(output.size() - 8), "receive\n") << output;
  EXPECT_EQ(output.find("thread"), std::string::npos) << output;
  EXPECT_FALSE(client.alive());
}

TEST_F(ConnectingClient, ThrowsFrameSizeMissingAfterItsWaitForASilentServer) {
  // Taken before the connection is made, so the measured time includes the whole wait and cannot
  // fall short of it.
  const auto start = std::chrono::steady_clock::now();
  try {
    startWith({});
    FAIL() << "start returned";
  } catch (const FrameSizeMissing& error) {
    EXPECT_NE(std::string(error.what()).find("within 200 ms"), std::string::npos) << error.what();
  }
  EXPECT_EQ(output, "initialize\nreceive\n");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kShortWait);
  // The 4 seconds on top allow for a slow machine.
  EXPECT_LT(waited, kShortWait + milliseconds(4000));
}

}  // namespace
