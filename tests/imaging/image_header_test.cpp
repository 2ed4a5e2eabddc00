// The header reader: every format the server's image source reads, as
// OpenCV writes it, gives the image's size; cut or lying headers give nothing
// or what they claim, and never a read past the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "imaging/ImageHeader.hpp"

namespace {

using imaging::ImageGeometry;
using imaging::readGeometry;

// The size 0 cut and the Empty row come through here as well, where data() may be null.
std::optional<ImageGeometry> geometryOf(const std::vector<unsigned char>& bytes) {
  return readGeometry(bytes.data(), bytes.size());
}

struct FormatRow {
  std::string extension;
  int type;
  ImageGeometry expected;  // of a 97 x 73 image of that type
};

void PrintTo(const FormatRow& row, std::ostream* os) {
  *os << row.extension;
}

class HeaderOfFormat : public testing::TestWithParam<FormatRow> {};

TEST_P(HeaderOfFormat, GivesTheSizeOpenCVWroteAndNothingOrTheSameForEveryCutOfIt) {
  const FormatRow& row = GetParam();
  // cv::Mat takes rows first, so this is 97 wide and 73 high. The two differ, so a reader that
  // swaps them fails.
  const cv::Mat image(73, 97, row.type, cv::Scalar::all(100));
  std::vector<unsigned char> bytes;
  // A failure here means that OpenCV could not write the format, not that the reader is wrong.
  ASSERT_TRUE(cv::imencode(row.extension, image, bytes));
  const auto found = geometryOf(bytes);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->width, row.expected.width);
  EXPECT_EQ(found->height, row.expected.height);
  EXPECT_EQ(found->channels, row.expected.channels);
  EXPECT_EQ(found->bytesPerSample, row.expected.bytesPerSample);
  // Cut anywhere: a heap copy of exactly that size, so that a read past it
  // shows under AddressSanitizer.
  for (std::size_t size = 0; size < std::min<std::size_t>(bytes.size(), 400); ++size) {
    const std::vector<unsigned char> cut(bytes.begin(),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(size));
    const auto part = geometryOf(cut);
    // A cut may give nothing, but a size that it does give has to be the true one. Channels and
    // sample width are not compared for cuts.
    if (part) {
      EXPECT_EQ(part->width, row.expected.width) << "cut at " << size;
      EXPECT_EQ(part->height, row.expected.height) << "cut at " << size;
    }
  }
}

// The expected figures are width, height, channels and bytes per sample, so 16-bit types end in 2
// and float types in 4. The .webp row expects 4 channels although the image written has 3.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderOfFormat,
    testing::Values(
        FormatRow{".png", CV_8UC3, {97, 73, 3, 1}}, FormatRow{".png", CV_16UC4, {97, 73, 4, 2}},
        FormatRow{".jpg", CV_8UC3, {97, 73, 3, 1}}, FormatRow{".jpg", CV_8UC1, {97, 73, 1, 1}},
        FormatRow{".bmp", CV_8UC3, {97, 73, 3, 1}}, FormatRow{".tiff", CV_8UC3, {97, 73, 3, 1}},
        FormatRow{".tiff", CV_16UC1, {97, 73, 1, 2}}, FormatRow{".webp", CV_8UC3, {97, 73, 4, 1}},
        FormatRow{".ppm", CV_8UC3, {97, 73, 3, 1}}, FormatRow{".pgm", CV_16UC1, {97, 73, 1, 2}},
        FormatRow{".pam", CV_8UC3, {97, 73, 3, 1}}, FormatRow{".pfm", CV_32FC3, {97, 73, 3, 4}},
        FormatRow{".ras", CV_8UC3, {97, 73, 3, 1}}, FormatRow{".hdr", CV_32FC3, {97, 73, 3, 4}},
        FormatRow{".jp2", CV_8UC3, {97, 73, 3, 1}}),
    [](const testing::TestParamInfo<FormatRow>& row) {
      // Test names may not hold a dot, so it is dropped, and the index keeps formats that appear
      // twice apart: png_0 and png_1.
      return row.param.extension.substr(1) + "_" + std::to_string(row.index);
    });

// Hand-made headers: what they claim, however large, or nothing.
struct CraftedRow {
  std::string name;
  std::vector<unsigned char> bytes;
  // Width, then height; nullopt where the reader has to give nothing.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

void PrintTo(const CraftedRow& row, std::ostream* os) {
  *os << row.name;
}

// Lays out the 14-byte file header and the 40-byte info header of a BMP with zeros behind them, so
// no pixels back the claimed size. The parameters are signed because the format stores rows from
// the top down under a negative height.
std::vector<unsigned char> bmpClaiming(std::int32_t width, std::int32_t height) {
  std::vector<unsigned char> bytes(70, 0);
  bytes[0] = 'B';
  bytes[1] = 'M';
  const auto put32 = [&bytes](std::size_t at, std::uint32_t value) {
    // Low byte first, as BMP stores numbers: 50000 is 0xC350 and becomes 50 C3 00 00. A negative
    // number keeps its two's complement bits, so -20 becomes EC FF FF FF.
    for (std::size_t n = 0; n < 4; ++n) {
      bytes[at + n] = static_cast<unsigned char>(value >> (8 * n));
    }
  };
  // The info header starts at 14 with its own size; width follows at 18, height at 22 and the bits
  // per pixel at 28.
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  bytes[28] = 24;
  return bytes;
}

class CraftedHeader : public testing::TestWithParam<CraftedRow> {};

TEST_P(CraftedHeader, GivesWhatItClaimsOrNothing) {
  const CraftedRow& row = GetParam();
  const auto found = geometryOf(row.bytes);
  // Has to stop on a mismatch, as the comparison below reads row.size without asking whether it
  // holds a value.
  ASSERT_EQ(found.has_value(), row.size.has_value());
  if (found) {
    EXPECT_EQ(std::make_pair(found->width, found->height), *row.size);
  }
}

// A claim of 50000 x 50000 is given back as it stands, since holding sizes against limits is the
// part of imageFileRefusal. The width in the PPM row is eleven nines, which does not fit 32 bits,
// and the JPEG segment and the TIFF directory point far past the few bytes there are.
INSTANTIATE_TEST_SUITE_P(
    Table, CraftedHeader,
    testing::Values(
        CraftedRow{"LyingBmp", bmpClaiming(50000, 50000), std::make_pair(50000u, 50000u)},
        CraftedRow{"TopDownBmp", bmpClaiming(10, -20), std::make_pair(10u, 20u)},
        CraftedRow{"BmpOfNegativeWidth", bmpClaiming(-10, 20), std::nullopt},
        CraftedRow{"BmpOfZeroHeight", bmpClaiming(10, 0), std::nullopt},
        CraftedRow{
            "JpegWithAScanBeforeAnyFrame", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02}, std::nullopt},
        CraftedRow{
            "JpegSegmentPointingPastTheEnd", {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF}, std::nullopt},
        CraftedRow{
            "TiffDirectoryPastTheEnd", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, std::nullopt},
        CraftedRow{"PpmOfHugeNumbers",
                   {'P', '6', ' ', '9', '9', '9', '9', '9', '9', '9', '9',
                    '9', '9', '9', ' ', '1', ' ', '2', '5', '5', '\n'},
                   std::nullopt},
        CraftedRow{"Empty", {}, std::nullopt},
        CraftedRow{"Text", {'h', 'e', 'l', 'l', 'o'}, std::nullopt}),
    [](const testing::TestParamInfo<CraftedRow>& row) { return row.param.name; });

TEST(ImageFileRefusal, NamesTheSizeOverTheLimitsAndPassesWhatIsWithin) {
  // 15000 bytes is just what 100 x 50 pixels take with three 8-bit channels, so the first file
  // meets all three limits exactly and shows that they are inclusive.
  const imaging::ImageLimits limits{100, 50, 100 * 50 * 3};
  const std::string path = testing::TempDir() + "image_header_test.png";
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(50, 100, CV_8UC3, cv::Scalar::all(7))));
  EXPECT_EQ(imaging::imageFileRefusal(path, limits), "");
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(50, 101, CV_8UC3, cv::Scalar::all(7))));
  EXPECT_EQ(imaging::imageFileRefusal(path, limits), "it is 101 x 50 pixels, more than 100 x 50");
  // 16-bit samples double the bytes to 30000 while width and height stay within. Both figures are
  // far below one MiB, so the message shows each as 0.
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(50, 100, CV_16UC3, cv::Scalar::all(7))));
  EXPECT_EQ(imaging::imageFileRefusal(path, limits),
            "it is 100 x 50 pixels and takes 0 MiB decoded, more than 0 MiB");
  EXPECT_EQ(imaging::imageFileRefusal(path + ".missing", limits), "it cannot be opened");
  std::remove(path.c_str());
}

}  // namespace
