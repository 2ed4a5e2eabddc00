// The viewer's image path against a fake server: a decode-time bomb while
// the user quits, and images of another size than announced.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "encoding/pack.hpp"
#include "harness.hpp"
#include "imaging/JpegDecoder.hpp"
#include "imaging/PackImage.hpp"
#include "jpeg.hpp"

namespace {

using encoding::Bytearray;
using encoding::Packer;
using harness::ChildProcess;
using harness::kPromptly;
using loopback::RawPeer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The bound on quitting that the viewer keeps whatever its receive thread
// is doing; a sanitized viewer, several times slower, gets three times it.
#ifdef FRAMESTREAM_SANITIZED
constexpr milliseconds kQuitsWithin{1500};
#else
constexpr milliseconds kQuitsWithin{500};
#endif

// A viewer connected to a fake server that has sent the frame size message
// of 480 x 640 x 3, with its window open.
class ViewerImagePath : public testing::Test {
 protected:
  void SetUp() override {
    connection.emplace(fakeServer.accept(kPromptly));
    connection->sendFrame(Packer::pack(encoding::List{480, 640, 3}));
    ASSERT_TRUE(viewer.waitForOutput("thread\n")) << viewer.standardOutput();
    window = harness::findWindow("received frame");
  }

  // Waits until the window shows colour; the window's height then, or -1.
  int heightShowing(const cv::Scalar& colour) {
    int height = -1;
    harness::waitUntil(
        [&] {
          const cv::Mat shot = harness::capture(window);
          height = harness::near(harness::centreColour(shot), colour) ? shot.rows : -1;
          return height >= 0;
        },
        kPromptly);
    return height;
  }

  harness::VirtualDisplay display;
  const loopback::RawListener fakeServer;
  ChildProcess viewer{{FRAMESTREAM_CLIENT, "--port", std::to_string(fakeServer.port())}};
  std::optional<RawPeer> connection;
  std::string window;
};

// Each holds kMaxScans scans of a grey 16384 x 8192 image: within every
// limit, and about two seconds of decoding on a fast machine.
Bytearray scanBomb() {
  return packedImageOf(
      withScans(fullPrecisionProgressiveJpeg(cv::Mat(8192, 16384, CV_8UC1, cv::Scalar(90))),
                jpeg::kMaxScans));
}

// A message as large as a frame may be, a List of about four million empty
// Lists: most of a second to unpack.
Bytearray millionsOfValues() {
  constexpr int kCount = (32 << 20) / 8 - 2;
  Bytearray message{'!', '['};
  encoding::packLengthPrefix(message, kCount, "count");
  const Bytearray empty = Packer::pack(encoding::List{});
  for (int n = 0; n < kCount; ++n) {
    message.insert(message.end(), empty.begin(), empty.end());
  }
  return message;
}

// What keeps the viewer's receive thread busy while the user presses x: a
// few such messages, one after the other.
struct BusyRow {
  std::string name;
  Bytearray (*message)();
  bool usable;  // no "ignored a message" line: a cancelled decode is not reported
};

void PrintTo(const BusyRow& row, std::ostream* os) {
  *os << row.name;
}

class ViewerQuitting : public ViewerImagePath, public testing::WithParamInterface<BusyRow> {};

TEST_P(ViewerQuitting, EndsWithinHalfASecondOfX) {
  const Bytearray message = GetParam().message();
  for (int n = 0; n < 3; ++n) {
    connection->sendFrame(message);
  }
  std::this_thread::sleep_for(milliseconds(100));  // into the work on the last one at least

  const auto pressed = steady_clock::now();
  harness::sendKey(window, "x");
  EXPECT_EQ(viewer.waitForExit(kPromptly), 0) << viewer.standardError();
  const std::chrono::duration<double> quitting = steady_clock::now() - pressed;
  EXPECT_LT(quitting, kQuitsWithin) << quitting.count() << " s";
  EXPECT_EQ(viewer.standardOutput(), "initialize\nreceive\nthread\nfinalize\n");
  if (GetParam().usable) {
    EXPECT_EQ(viewer.standardError().find("ignored a message"), std::string::npos)
        << viewer.standardError();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ViewerQuitting,
                         testing::Values(BusyRow{"ScanBomb", scanBomb, true},
                                         BusyRow{"MillionsOfValues", millionsOfValues, false}),
                         [](const testing::TestParamInfo<BusyRow>& row) { return row.param.name; });

// The window holds the image and bars of a fixed height, so its height
// follows the image's.
TEST_F(ViewerImagePath, ShowsImagesOfAnotherSizeAndReportsEachNewSizeOnce) {
  const auto image = [](int rows, const cv::Scalar& colour) {
    return Packer::pack(cv::Mat(rows, rows * 4 / 3, CV_8UC3, colour));
  };
  const cv::Scalar red(30, 30, 200);
  const cv::Scalar green(30, 200, 30);
  const cv::Scalar blue(200, 30, 30);
  for (int n = 0; n < 3; ++n) {
    connection->sendFrame(image(240, red));
  }
  const int small = heightShowing(red);
  connection->sendFrame(image(480, green));  // the announced size: nothing to say
  const int announced = heightShowing(green);
  connection->sendFrame(image(120, blue));
  connection->sendFrame(image(120, blue));
  const int smaller = heightShowing(blue);
  ASSERT_TRUE(small >= 0 && announced >= 0 && smaller >= 0) << small << announced << smaller;
  EXPECT_EQ(announced - small, 240);
  EXPECT_EQ(small - smaller, 120);

  connection.reset();
  EXPECT_EQ(viewer.waitForExit(kPromptly), 0);
  const std::string error = viewer.standardError();
  const std::string first = "client: images of 240 x 320 x 3 (rows x columns x channels)";
  const std::string second = "client: images of 120 x 160 x 3 (rows x columns x channels)";
  EXPECT_NE(error.find(first), std::string::npos) << error;
  EXPECT_EQ(error.find(first), error.rfind(first)) << error;
  EXPECT_NE(error.find(second), std::string::npos) << error;
  EXPECT_EQ(error.find(second), error.rfind(second)) << error;
  EXPECT_EQ(error.find("480 x 640 x 3 (rows"), std::string::npos) << error;
}

// The virtual display's screen is 1920 x 1200: a 2400 x 1500 image is shown
// in a window that fits on it, in the image's shape; a small image after it
// at its own size.
TEST_F(ViewerImagePath, AnImageLargerThanTheScreenIsScaledToFitKeepingItsShape) {
  const cv::Scalar red(30, 30, 200);
  const cv::Scalar green(30, 200, 30);
  connection->sendFrame(Packer::pack(cv::Mat(1500, 2400, CV_8UC3, red)));
  cv::Mat shot;
  ASSERT_TRUE(harness::waitUntil(
      [&] {
        shot = harness::capture(harness::findWindow("received frame"));
        return harness::near(harness::centreColour(shot), red) && shot.cols < 2400;
      },
      harness::kWindowOpens));  // the window is made anew
  EXPECT_LE(shot.cols, 1920);
  EXPECT_LE(shot.rows, 1200);
  EXPECT_NEAR(static_cast<double>(shot.cols) / shot.rows, 1.6, 0.02) << shot.size();

  connection->sendFrame(Packer::pack(cv::Mat(300, 400, CV_8UC3, green)));
  ASSERT_TRUE(harness::waitUntil(
      [&] {
        shot = harness::capture(harness::findWindow("received frame"));
        return harness::near(harness::centreColour(shot), green) && shot.cols == 400;
      },
      kPromptly))
      << shot.size();
  EXPECT_EQ(shot.rows, 300);
}

}  // namespace
