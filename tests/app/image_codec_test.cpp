/*
 * Tests how Packer turns images into bytes and back: the code "JP", a packed int length, then a
 * JPEG stream. Three outcomes are kept apart: a good stream gives an image, an intact envelope
 * around undecodable bytes gives an empty image and still moves the position on, and a malformed
 * envelope or an oversized declared image throws. The last two are tables of named rows run
 * through one parameterised test each, so a new case is a new row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "PackImage.hpp"
#include "encoding/pack.hpp"
#include "jpeg.hpp"

namespace {

using encoding::Bytearray;
using encoding::FormatError;
using encoding::NoEncoderForType;
using encoding::Packer;

const cv::Scalar kColour(40, 120, 200);  // blue, green, red

cv::Mat uniformImage(int rows, int cols, const cv::Scalar& colour) {
  return cv::Mat(rows, cols, CV_8UC3, colour);
}

// Needs four bytes from at onwards. They are widened to unsigned before the shift, so a high first
// byte does not shift into an int's sign bit; 0, 0, 4, 0 gives 1024.
int bigEndianInt(const Bytearray& bytes, std::size_t at) {
  return static_cast<int>((uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                          (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]});
}

// "JP", then the packed int length, then the bytes.
Bytearray packedImageOf(const Bytearray& stream) {
  Bytearray out{'J', 'P'};
  encoding::packLengthPrefix(out, stream.size(), "test image");
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// Encodes with OpenCV directly rather than through Packer. Its default output is a baseline JPEG,
// whose frame header has the marker 0xC0 that the tables below look for.
Bytearray jpegStream(const cv::Mat& image) {
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpeg", image, jpeg);
  return jpeg;
}

double largestChannelDifference(const cv::Mat& image, const cv::Scalar& colour) {
  cv::Mat difference;
  cv::absdiff(image, colour, difference);
  double largest = 0;
  // minMaxLoc takes a single channel, so reshape lays the channels side by side: 640 columns of
  // three channels become 1920 columns of one.
  cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
  return largest;
}

TEST(ImageCodec, PacksAFrameAsAProgressiveJpegBehindItsLength) {
  const Bytearray packed = Packer::pack(uniformImage(480, 640, kColour));
  // Eight bytes come before the stream: two for "JP", two for "!i" and four for the length. The
  // ASSERT stops the test before the reads below could run past the end.
  ASSERT_GT(packed.size(), 8u);
  EXPECT_EQ(std::string(packed.begin(), packed.begin() + 4), "JP!i");
  const int length = bigEndianInt(packed, 4);
  // Equality, not just enough room: the length must count the stream exactly, with nothing after
  // it.
  ASSERT_EQ(packed.size(), 8u + static_cast<std::size_t>(length));

  EXPECT_TRUE(isProgressiveJpeg(Bytearray(packed.begin() + 8, packed.end())));
}

TEST(ImageCodec, UnpacksToTheImageWithinJpegTolerance) {
  const Bytearray packed = Packer::pack(uniformImage(480, 640, kColour));
  const auto [next, value] = Packer::unpack(packed, 0);
  EXPECT_EQ(next, static_cast<int>(packed.size()));
  const cv::Mat& image = value.value<cv::Mat>();
  EXPECT_EQ(image.rows, 480);
  EXPECT_EQ(image.cols, 640);
  EXPECT_EQ(image.type(), CV_8UC3);
  // JPEG is lossy, so each channel may be off by up to 3 levels.
  EXPECT_LE(largestChannelDifference(image, kColour), 3.0);
}

TEST(ImageCodec, UnpacksFromTheMiddleOfALongerArrayAndOwnsItsPixels) {
  const Bytearray image = Packer::pack(uniformImage(48, 64, kColour));
  // Seven filler bytes put the image at a position other than 0, so a returned position that was
  // relative to the image's start would fail the check against 7 + image.size().
  Bytearray buffer(7, 0xAA);
  buffer.insert(buffer.end(), image.begin(), image.end());
  const Bytearray next = Packer::pack(17);
  buffer.insert(buffer.end(), next.begin(), next.end());

  auto [after, value] = Packer::unpack(buffer, 7);
  EXPECT_EQ(after, 7 + static_cast<int>(image.size()));
  // The int packed behind the image can be read only if the returned position is exactly its first
  // byte.
  EXPECT_EQ(std::get<1>(Packer::unpack(buffer, after)).value<int>(), 17);
  const cv::Mat decoded = value.value<cv::Mat>();
  // Overwriting the source shows that the decoded pixels are not a view into it: if they were,
  // they would now be black and differ by up to 200.
  std::fill(buffer.begin(), buffer.end(), 0);
  EXPECT_LE(largestChannelDifference(decoded, kColour), 3.0);
}

TEST(ImageCodec, KeepsTheStreamsColourFormatAndSize) {
  const cv::Mat grey(30, 50, CV_8UC1, cv::Scalar(90));
  const auto [next, value] = Packer::unpack(Packer::pack(grey), 0);
  // A grey stream has to stay at one channel instead of being expanded to three.
  EXPECT_EQ(value.value<cv::Mat>().type(), CV_8UC1);
  EXPECT_EQ(value.value<cv::Mat>().size(), grey.size());
}

// Bytes that are no JPEG stream decode to an empty image and the position
// after them.
struct NotJpegRow {
  std::string name;
  // A function rather than the bytes themselves, so that the encoding runs inside the test and not
  // while the table is being registered.
  std::function<Bytearray()> stream;
};

// GoogleTest finds this overload by the argument's type and prints the row's name in its messages
// instead of a dump of the object.
void PrintTo(const NotJpegRow& row, std::ostream* os) {
  *os << row.name;
}

class DecodesToAnEmptyImage : public testing::TestWithParam<NotJpegRow> {};

TEST_P(DecodesToAnEmptyImage, AndReturnsThePositionAfterTheStream) {
  const Bytearray packed = packedImageOf(GetParam().stream());
  const auto [next, value] = Packer::unpack(packed, 0);
  // The envelope is intact, so the reader has to step over the bad stream: a value packed after it
  // would still be found.
  EXPECT_EQ(next, static_cast<int>(packed.size()));
  EXPECT_TRUE(value.value<cv::Mat>().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodesToAnEmptyImage,
    testing::Values(NotJpegRow{"NoBytes", [] { return Bytearray{}; }},
                    NotJpegRow{"Text",
                               [] { return Bytearray{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}; }},
                    NotJpegRow{"OnlyTheStartMarker",
                               [] {
                                 return Bytearray{0xFF, 0xD8};
                               }},
                    NotJpegRow{"CutBeforeTheFrameHeader",
                               [] {
                                 Bytearray jpeg = jpegStream(uniformImage(8, 8, kColour));
                                 // findMarker gives the position of the marker's 0xFF byte, so the
                                 // cut removes the whole frame header and what follows it, and
                                 // with it the image's size.
                                 jpeg.resize(findMarker(jpeg, 0xC0));
                                 return jpeg;
                               }},
                    NotJpegRow{"APngImage",  // other formats are not decoded
                               [] {
                                 std::vector<unsigned char> png;
                                 cv::imencode(".png", uniformImage(8, 8, kColour), png);
                                 return Bytearray(png);
                               }}),
    [](const testing::TestParamInfo<NotJpegRow>& info) { return info.param.name; });

// Malformed packed images, rejected before anything is read or allocated.
struct MalformedRow {
  std::string name;
  std::function<Bytearray()> bytes;
  bool unknownCode;  // NoEncoderForType rather than FormatError
};

void PrintTo(const MalformedRow& row, std::ostream* os) {
  *os << row.name;
}

class RejectsMalformedImage : public testing::TestWithParam<MalformedRow> {};

TEST_P(RejectsMalformedImage, WithTheModulesErrors) {
  const MalformedRow& row = GetParam();
  const Bytearray bytes = row.bytes();
  if (row.unknownCode) {
    EXPECT_THROW(Packer::unpack(bytes, 0), NoEncoderForType);
  } else {
    EXPECT_THROW(Packer::unpack(bytes, 0), FormatError);
  }
}

// Declares a length independently of the bytes that follow, so the two can disagree. With 100
// declared and 99 present the stream is short by one byte, the closest miss; INT_MAX would
// overflow an int if a position were simply added to it.
Bytearray withLength(int length, std::size_t streamBytes) {
  Bytearray out{'J', 'P'};
  Packer::packInto(out, length);
  out.resize(out.size() + streamBytes, 0xFF);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectsMalformedImage,
    testing::Values(MalformedRow{"LowerCaseCode",
                                 [] { return Bytearray{'j', 'p', '!', 'i', 0, 0, 0, 0}; }, true},
                    MalformedRow{"CodeAlone",
                                 [] {
                                   // The code is known here, but the length behind it is absent,
                                   // hence FormatError.
                                   return Bytearray{'J', 'P'};
                                 },
                                 false},
                    MalformedRow{"LengthCut", [] { return Bytearray{'J', 'P', '!', 'i', 0, 0}; },
                                 false},
                    MalformedRow{"LengthNotAnInt",
                                 [] { return Bytearray{'J', 'P', '!', 'I', 0, 0, 0, 0}; }, false},
                    MalformedRow{"NegativeLength", [] { return withLength(-1, 16); }, false},
                    MalformedRow{"LengthPastTheEnd", [] { return withLength(100, 99); }, false},
                    MalformedRow{"LargestLength", [] { return withLength(INT_MAX, 4); }, false},
                    MalformedRow{"HugeDeclaredImage",
                                 [] {
                                   Bytearray jpeg = jpegStream(uniformImage(8, 8, kColour));
                                   const std::size_t frame = findMarker(jpeg, 0xC0);
                                   // 4000 x 5000 pixels: within OpenCV's own limit, beyond the
                                   // codec's
                                   const Bytearray size{0x0F, 0xA0, 0x13, 0x88};
                                   // In a JPEG frame header the marker takes two bytes, the
                                   // segment length two and the sample precision one, so height
                                   // and width, two bytes each, start at offset 5. Only the
                                   // declared size changes; the stream still holds the data of an
                                   // 8 x 8 image, so the rejection has to come from the header.
                                   std::copy(size.begin(), size.end(), jpeg.begin() + frame + 5);
                                   return packedImageOf(jpeg);
                                 },
                                 false}),
    [](const testing::TestParamInfo<MalformedRow>& info) { return info.param.name; });

}  // namespace
