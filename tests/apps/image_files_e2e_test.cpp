// Hostile image files as the server's only source and in a folder between
// good images: each is refused with its line before anything decodes it, or
// skipped while the good images go on, and the server's memory stays small.
#include <gtest/gtest.h>

#include <signal.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "harness.hpp"

namespace {

using harness::HeadlessServer;
using harness::kPromptly;
using harness::TemporaryFolder;
using loopback::RawPeer;

// Far below what a decode of any hostile file here would take (gigabytes),
// and above the server's own needs with ASan's shadow memory.
constexpr std::size_t kPeakMemoryBound = std::size_t{768} << 20;

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void put32(std::vector<unsigned char>& bytes, std::uint32_t value, bool bigEndian) {
  for (int n = 0; n < 4; ++n) {
    const int shift = bigEndian ? 24 - 8 * n : 8 * n;
    bytes.push_back(static_cast<unsigned char>(value >> shift));
  }
}

void pngChunk(std::vector<unsigned char>& png, const std::string& type,
              const std::vector<unsigned char>& data) {
  put32(png, static_cast<std::uint32_t>(data.size()), true);
  const std::size_t start = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  const auto crc = crc32(0, png.data() + start, static_cast<uInt>(png.size() - start));
  put32(png, static_cast<std::uint32_t>(crc), true);
}

// A small PNG that decodes to 32000 x 32000 colour pixels: its rows are
// zeros, which deflate compresses about a thousandfold (a few rows of them
// suffice: the decoder takes the whole image's memory before any row).
std::vector<unsigned char> bombPng() {
  std::vector<unsigned char> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<unsigned char> header;
  put32(header, 32000, true);
  put32(header, 32000, true);
  header.insert(header.end(), {8, 2, 0, 0, 0});
  pngChunk(png, "IHDR", header);
  const std::vector<unsigned char> rows(std::size_t{64} * (32000 * 3 + 1), 0);
  std::vector<unsigned char> packed(compressBound(static_cast<uLong>(rows.size())));
  uLongf packedSize = static_cast<uLongf>(packed.size());
  compress(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()));
  packed.resize(packedSize);
  pngChunk(png, "IDAT", packed);
  pngChunk(png, "IEND", {});
  return png;
}

// 70 bytes: a BMP header claiming 50000 x 50000 pixels of 24 bits.
std::vector<unsigned char> lyingBmp() {
  std::vector<unsigned char> bmp{'B', 'M'};
  put32(bmp, 70, false);
  put32(bmp, 0, false);
  put32(bmp, 54, false);
  put32(bmp, 40, false);
  put32(bmp, 50000, false);
  put32(bmp, 50000, false);
  bmp.insert(bmp.end(), {1, 0, 24, 0});
  bmp.resize(70, 0);
  return bmp;
}

std::vector<unsigned char> encoded(const std::string& extension, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(extension, image, bytes);
  return bytes;
}

std::vector<unsigned char> truncatedPng() {
  std::vector<unsigned char> bytes =
      encoded(".png", harness::texturedFrame(cv::Size(320, 240), cv::Scalar(0, 0, 255)));
  bytes.resize(bytes.size() / 2);
  return bytes;
}

struct HostileRow {
  std::string name;
  std::string fileName;
  // Makes the hostile file at the path given.
  std::function<void(const std::string&)> make;
  std::string aloneLine;   // what stderr says when it is the only source
  std::string folderLine;  // what it says once in a folder; empty: nothing
};

void PrintTo(const HostileRow& row, std::ostream* os) {
  *os << row.name;
}

const std::string kOverTheLimit = "pixels, more than 8192 x 8192";

class HostileImage : public testing::TestWithParam<HostileRow> {};

TEST_P(HostileImage, AsTheOnlySourceEndsTheServerWithItsLineAndStatusOne) {
  const HostileRow& row = GetParam();
  const TemporaryFolder folder;
  const std::string path = folder / row.fileName;
  row.make(path);
  HeadlessServer server({"--source", path});
  EXPECT_EQ(server.process().waitForExit(kPromptly), 1);
  const std::string error = server.process().standardError();
  EXPECT_EQ(harness::countOf(error, "for option --source: " + row.aloneLine + "\n"), 1u) << error;
}

TEST_P(HostileImage, InAFolderIsSkippedOnceWhileTheGoodImagesPlay) {
  const HostileRow& row = GetParam();
  const TemporaryFolder folder;
  const cv::Scalar red(0, 0, 255);
  const cv::Scalar green(0, 255, 0);
  ASSERT_TRUE(cv::imwrite(folder / "a.png", harness::texturedFrame(cv::Size(160, 120), red)));
  row.make(folder / row.fileName);
  ASSERT_TRUE(cv::imwrite(folder / "c.png", harness::texturedFrame(cv::Size(160, 120), green)));
  HeadlessServer server({"--source", folder.path(), "--fps", "20"});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  std::vector<int> frameSize;
  RawPeer peer = server.connect(frameSize);
  EXPECT_EQ(frameSize, (std::vector<int>{120, 160, 3}));
  // Three rounds of the two good images, in turn.
  std::vector<int> colours;
  for (int n = 0; n < 6; ++n) {
    const cv::Scalar centre = harness::centreColour(harness::imageOf(peer.receiveFrame(kPromptly)));
    colours.push_back(harness::colourIndex({red, green}, centre));
  }
  for (std::size_t n = 1; n < colours.size(); ++n) {
    EXPECT_NE(colours[n], colours[n - 1]) << "frame " << n;
    EXPECT_GE(colours[n], 0) << "frame " << n;
  }
  EXPECT_LE(harness::processMemory(server.process().pid(), "VmHWM"), kPeakMemoryBound);
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const std::string error = server.process().standardError();
  if (row.folderLine.empty()) {
    EXPECT_EQ(error, "");
  } else {
    // Once, however many rounds went by (libpng may add a line of its own).
    EXPECT_EQ(harness::countOf(error, "server: skipped the image " + (folder / row.fileName) +
                                          ": " + row.folderLine + "\n"),
              1u)
        << error;
    EXPECT_EQ(harness::countOf(error, "server: "), 1u) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileImage,
    testing::Values(
        HostileRow{"OverThePixelLimit", "b.png",
                   [](const std::string& path) {
                     ASSERT_TRUE(
                         cv::imwrite(path, cv::Mat(10, 9000, CV_8UC3, cv::Scalar(1, 2, 3))));
                   },
                   "it is 9000 x 10 " + kOverTheLimit, "it is 9000 x 10 " + kOverTheLimit},
        HostileRow{"BombPng", "b.png", [](const std::string& path) { writeBytes(path, bombPng()); },
                   "it is 32000 x 32000 " + kOverTheLimit, "it is 32000 x 32000 " + kOverTheLimit},
        HostileRow{"LyingBmpHeader", "b.bmp",
                   [](const std::string& path) { writeBytes(path, lyingBmp()); },
                   "it is 50000 x 50000 " + kOverTheLimit, "it is 50000 x 50000 " + kOverTheLimit},
        HostileRow{"TruncatedPng", "b.png",
                   [](const std::string& path) { writeBytes(path, truncatedPng()); },
                   "it does not decode", "it does not decode"},
        HostileRow{"EmptyFile", "b.png", [](const std::string& path) { writeBytes(path, {}); },
                   "cannot open it as a video", ""},
        HostileRow{"FolderNamedLikeAnImage", "b.png",
                   [](const std::string& path) { std::filesystem::create_directory(path); },
                   "holds no image that can be read", ""}),
    [](const testing::TestParamInfo<HostileRow>& row) { return row.param.name; });

}  // namespace
