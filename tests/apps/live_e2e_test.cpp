// The server with a source of frames other than its window loop's colours:
// video files, images, the colours at a set rate, and a camera that is not
// there; run headless, without a display.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "harness.hpp"
#include "imaging/PackImage.hpp"
#include "jpeg.hpp"

namespace {

using encoding::Bytearray;
using harness::ChildProcess;
using harness::HeadlessServer;
using harness::kPromptly;
using harness::TemporaryFolder;
using loopback::RawPeer;
using std::chrono::milliseconds;

// Centre colours that JPEG keeps apart.
const std::vector<cv::Scalar> kColours{{0, 0, 255},   {0, 255, 0},   {255, 0, 0},
                                       {0, 255, 255}, {255, 0, 255}, {255, 255, 0}};

int colourOf(const cv::Mat& image) {
  return harness::colourIndex(kColours, harness::centreColour(image));
}

// A source made in a folder of the test, with what a viewer must receive.
struct SourceRow {
  std::string name;
  std::function<std::string(const TemporaryFolder&)> make;  // returns the --source value
  std::vector<std::string> options;
  std::vector<int> frameSize;
  std::vector<int> order;  // the colours of the images, in the order they come round
};

void PrintTo(const SourceRow& row, std::ostream* os) {
  *os << row.name;
}

std::string videoOf(const TemporaryFolder& folder, cv::Size size, int frames, double fps) {
  std::vector<cv::Mat> images;
  for (int n = 0; n < frames; ++n) {
    images.push_back(harness::texturedFrame(size, kColours[static_cast<std::size_t>(n)], n));
  }
  const std::string path = folder / "video.avi";
  harness::writeVideo(path, images, fps);
  return path;
}

void writeImage(const std::string& path, cv::Size size, int colour) {
  ASSERT_TRUE(cv::imwrite(
      path, harness::texturedFrame(size, kColours[static_cast<std::size_t>(colour)], colour)));
}

class ServerSource : public testing::TestWithParam<SourceRow> {};

TEST_P(ServerSource, AnnouncesTheFirstFrameAndSendsEveryFrameAtThatSizeInOrder) {
  const SourceRow& row = GetParam();
  const TemporaryFolder folder;
  std::vector<std::string> options{"--source", row.make(folder)};
  options.insert(options.end(), row.options.begin(), row.options.end());
  HeadlessServer server(options);
  ASSERT_TRUE(server.started()) << server.process().standardError();
  std::vector<int> frameSize;
  RawPeer peer = server.connect(frameSize);
  EXPECT_EQ(frameSize, row.frameSize);

  // Two rounds and a bit: the source comes round again after its last image.
  std::vector<int> seen;
  for (std::size_t n = 0; n < 2 * row.order.size() + 1; ++n) {
    const cv::Mat image = harness::imageOf(peer.receiveFrame(kPromptly));
    ASSERT_EQ(image.rows, row.frameSize[0]);
    ASSERT_EQ(image.cols, row.frameSize[1]);
    ASSERT_EQ(image.channels(), row.frameSize[2]);
    seen.push_back(colourOf(image));
  }
  // Seen from wherever the source was when the peer connected.
  const auto start = std::find(row.order.begin(), row.order.end(), seen[0]);
  ASSERT_NE(start, row.order.end()) << "colour " << seen[0];
  std::size_t at = static_cast<std::size_t>(start - row.order.begin());
  for (std::size_t n = 0; n < seen.size(); ++n, ++at) {
    EXPECT_EQ(seen[n], row.order[at % row.order.size()]) << "image " << n;
  }
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.process().standardError();
  EXPECT_EQ(server.process().standardOutput(), harness::kServerLines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerSource,
    testing::Values(SourceRow{"VideoFile",
                              [](const TemporaryFolder& folder) {
                                return videoOf(folder, cv::Size(320, 240), 4, 20);
                              },
                              {},
                              {240, 320, 3},
                              {0, 1, 2, 3}},
                    // In name order; the later images are scaled to the first one's size.
                    SourceRow{"FolderOfImages",
                              [](const TemporaryFolder& folder) {
                                writeImage(folder / "b.png", cv::Size(320, 240), 1);
                                writeImage(folder / "a.jpg", cv::Size(160, 120), 0);
                                writeImage(folder / "c.png", cv::Size(90, 200), 2);
                                writeImage(folder / "d.bmp", cv::Size(161, 121), 3);
                                return folder.path();
                              },
                              {"--fps", "20"},
                              {120, 160, 3},
                              {0, 1, 2, 3}},
                    SourceRow{"ImageFile",
                              [](const TemporaryFolder& folder) {
                                writeImage(folder / "one.png", cv::Size(200, 100), 4);
                                return folder / "one.png";
                              },
                              {"--fps", "20"},
                              {100, 200, 3},
                              {4}}),
    [](const testing::TestParamInfo<SourceRow>& row) { return row.param.name; });

TEST(HeadlessColours, AreTheSeededColoursInOrderAtTheSetRate) {
  HeadlessServer server({"--fps", "25"});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  std::vector<int> frameSize;
  RawPeer peer = server.connect(frameSize);
  EXPECT_EQ(frameSize, (std::vector<int>{480, 640, 3}));
  const std::vector<cv::Scalar> colours = harness::seededColours(1000);
  int previous = -1;
  for (int n = 0; n < 5; ++n) {
    const int index =
        harness::colourIndex(colours, cv::mean(harness::imageOf(peer.receiveFrame(kPromptly))));
    ASSERT_GE(index, 0);
    if (previous >= 0) {
      EXPECT_EQ(index, previous + 1);
    }
    previous = index;
  }
  EXPECT_EQ(server.stop(SIGINT), 0) << server.process().standardError();
  EXPECT_EQ(server.process().standardOutput(), harness::kServerLines);
}

TEST(ServerSourceEnds, WithALineItsClosingLinesAndStatusOne) {
  const TemporaryFolder folder;
  writeImage(folder / "only.png", cv::Size(160, 120), 0);
  HeadlessServer server({"--source", folder.path(), "--fps", "20"});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  std::vector<int> frameSize;
  RawPeer peer = server.connect(frameSize);
  peer.receiveFrame(kPromptly);
  std::filesystem::remove(folder / "only.png");
  EXPECT_EQ(server.process().waitForExit(kPromptly), 1);
  EXPECT_EQ(server.process().standardOutput(), harness::kServerLines);
  const std::string error = server.process().standardError();
  EXPECT_NE(error.find("server: the source " + folder.path() + " ended"), std::string::npos)
      << error;
  EXPECT_TRUE(peer.seesEnd(kPromptly));
}

// A video's own rate, or the cap that --fps sets on it.
struct RateRow {
  std::string name;
  double videoRate;
  std::vector<std::string> options;
  double expected;  // frames per second that a viewer receives
};

void PrintTo(const RateRow& row, std::ostream* os) {
  *os << row.name;
}

class ServerRate : public testing::TestWithParam<RateRow> {};

TEST_P(ServerRate, SendsFramesAtAboutTheExpectedRate) {
  const RateRow& row = GetParam();
  const TemporaryFolder folder;
  std::vector<std::string> options{"--source",
                                   videoOf(folder, cv::Size(160, 120), 6, row.videoRate)};
  options.insert(options.end(), row.options.begin(), row.options.end());
  HeadlessServer server(options);
  ASSERT_TRUE(server.started()) << server.process().standardError();
  std::vector<int> frameSize;
  RawPeer peer = server.connect(frameSize);
  peer.receiveFrame(kPromptly);
  const auto span = std::chrono::seconds(2);
  const auto end = std::chrono::steady_clock::now() + span;
  int frames = 0;
  while (std::chrono::steady_clock::now() < end) {
    peer.receiveFrame(kPromptly);
    ++frames;
  }
  const double rate = frames / std::chrono::duration<double>(span).count();
  // Slower under load is allowed some way; faster than the rate is not.
  EXPECT_GE(rate, row.expected * 0.6);
  EXPECT_LE(rate, row.expected * 1.15);
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.process().standardError();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerRate,
    testing::Values(RateRow{"TheVideosOwn", 20, {}, 20},
                    RateRow{"CappedBelowTheVideos", 30, {"--fps", "10"}, 10},
                    RateRow{"CapAboveTheVideosChangesNothing", 10, {"--fps", "50"}, 10}),
    [](const testing::TestParamInfo<RateRow>& row) { return row.param.name; });

// The JPEG settings: progressive at quality 90 by default, baseline on
// request, and a lower quality makes smaller images.
TEST(ServerJpeg, IsProgressiveUnlessBaselineIsAskedAndFollowsTheQuality) {
  const TemporaryFolder folder;
  writeImage(folder / "one.png", cv::Size(320, 240), 0);
  const auto firstImage = [&](const std::vector<std::string>& options) {
    std::vector<std::string> all{"--source", folder / "one.png", "--fps", "20"};
    all.insert(all.end(), options.begin(), options.end());
    HeadlessServer server(all);
    EXPECT_TRUE(server.started()) << server.process().standardError();
    std::vector<int> frameSize;
    RawPeer peer = server.connect(frameSize);
    const Bytearray payload = peer.receiveFrame(kPromptly);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    return Bytearray(payload.begin() + 8, payload.end());
  };
  const Bytearray standard = firstImage({});
  const Bytearray baseline = firstImage({"--baseline"});
  const Bytearray rough = firstImage({"--quality", "20"});
  EXPECT_TRUE(isProgressiveJpeg(standard));
  EXPECT_FALSE(isProgressiveJpeg(baseline));
  EXPECT_LT(findMarker(baseline, 0xC0), baseline.size()) << "no baseline frame header";
  EXPECT_TRUE(isProgressiveJpeg(rough));
  EXPECT_LT(rough.size() * 2, standard.size());
}

}  // namespace
