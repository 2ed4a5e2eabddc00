/*
 * Exercises the image codec from both ends: Packer packs a cv::Mat as "JP", a packed int length
 * and a JPEG stream, and unpacks it to pixels again. Streams that are damaged, oversized or of
 * another format come from a table that runs through two tests, one for unpacking and one for the
 * header check, so that both judge the same bytes. Malformed message heads have a table of their
 * own. The last tests cover frames with detail, a 20 megapixel image and the cancelling of a
 * decode by a flag that a scope ties to its thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "encoding/pack.hpp"
#include "imaging/JpegDecoder.hpp"
#include "imaging/PackImage.hpp"
#include "jpeg.hpp"

namespace {

using encoding::Bytearray;
using encoding::FormatError;
using encoding::NoEncoderForType;
using encoding::Packer;

const cv::Scalar kColour(40, 120, 200);  // blue, green, red

// A flat colour survives JPEG almost unchanged, which is what lets the tests demand a difference
// of at most 3 in each channel.
cv::Mat uniformImage(int rows, int cols, const cv::Scalar& colour) {
  return cv::Mat(rows, cols, CV_8UC3, colour);
}

// Each byte is widened to uint32_t before its shift, so a first byte of 0x80 or more does not
// shift into the sign of an int. Bytes 0, 0, 1, 2 give 258. The caller makes sure that four bytes
// follow at.
int bigEndianInt(const Bytearray& bytes, std::size_t at) {
  return static_cast<int>((uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                          (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]});
}

// A stream with OpenCV's default settings, whereas encodersStream takes what the codec itself
// writes.
Bytearray jpegStream(const cv::Mat& image) {
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpeg", image, jpeg);
  return jpeg;
}

double largestChannelDifference(const cv::Mat& image, const cv::Scalar& colour) {
  cv::Mat difference;
  cv::absdiff(image, colour, difference);
  double largest = 0;
  // minMaxLoc takes one channel when no mask is given, so reshape(1) lays the channels side by
  // side first. A pixel that is off by 1, 0 and 2 gives 2.
  cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
  return largest;
}

TEST(ImageCodec, PacksAFrameAsAProgressiveJpegBehindItsLength) {
  const Bytearray packed = Packer::pack(uniformImage(480, 640, kColour));
  // Has to stop the test on failure: the lines below read the 8 bytes of the head, two for "JP",
  // two for "!i" and four for the length.
  ASSERT_GT(packed.size(), 8u);
  EXPECT_EQ(std::string(packed.begin(), packed.begin() + 4), "JP!i");
  const int length = bigEndianInt(packed, 4);
  ASSERT_EQ(packed.size(), 8u + static_cast<std::size_t>(length));

  EXPECT_TRUE(isProgressiveJpeg(Bytearray(packed.begin() + 8, packed.end())));
}

TEST(ImageCodec, PacksAJpegStreamAtHandAsItPacksTheImageItEncodes) {
  const Bytearray packed = Packer::pack(uniformImage(48, 64, kColour));
  // Takes the head off the codec's own message; packJpeg has to put the same one back, so the two
  // ways of packing stay byte for byte alike.
  const Bytearray stream(packed.begin() + encoding::kImageMessageHead, packed.end());
  EXPECT_EQ(encoding::packJpeg(stream.data(), stream.size()), packed);
}

TEST(ImageCodec, TellsTheShapeOfAGreyStreamAndNoneOfBytesThatAreNoJpeg) {
  const Bytearray grey = jpegStream(cv::Mat(30, 50, CV_8UC1, cv::Scalar(90)));
  const std::optional<jpeg::Shape> shape = jpeg::shapeOf(grey.data(), grey.size());
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->rows, 30);
  EXPECT_EQ(shape->columns, 50);
  EXPECT_EQ(shape->channels, 1);
  Bytearray png;
  // A whole and valid picture, so what is refused here is the format and not damage.
  cv::imencode(".png", uniformImage(30, 50, kColour), png);
  EXPECT_FALSE(jpeg::shapeOf(png.data(), png.size()));
  EXPECT_FALSE(jpeg::shapeOf(grey.data(), 100));  // cut inside its headers
}

TEST(ImageCodec, UnpacksToTheImageWithinJpegTolerance) {
  const Bytearray packed = Packer::pack(uniformImage(480, 640, kColour));
  const auto [next, value] = Packer::unpack(packed, 0);
  // next is the position after the message, which is the whole size here as nothing follows it.
  EXPECT_EQ(next, static_cast<int>(packed.size()));
  const cv::Mat& image = value.value<cv::Mat>();
  EXPECT_EQ(image.rows, 480);
  EXPECT_EQ(image.cols, 640);
  EXPECT_EQ(image.type(), CV_8UC3);
  EXPECT_LE(largestChannelDifference(image, kColour), 3.0);
}

TEST(ImageCodec, UnpacksFromTheMiddleOfALongerArrayAndOwnsItsPixels) {
  const Bytearray image = Packer::pack(uniformImage(48, 64, kColour));
  // Seven foreign bytes in front and a packed int behind: a decoder that starts at 0 or reads on
  // to the end of the array, rather than by the length in the head, fails here.
  Bytearray buffer(7, 0xAA);
  buffer.insert(buffer.end(), image.begin(), image.end());
  const Bytearray next = Packer::pack(17);
  buffer.insert(buffer.end(), next.begin(), next.end());

  auto [after, value] = Packer::unpack(buffer, 7);
  EXPECT_EQ(after, 7 + static_cast<int>(image.size()));
  // Reading on from after has to give the 17, which proves that the position is right and not
  // merely plausible.
  EXPECT_EQ(std::get<1>(Packer::unpack(buffer, after)).value<int>(), 17);
  const cv::Mat decoded = value.value<cv::Mat>();
  // Copying a cv::Mat shares its pixels, so decoded still looks at what unpack made. Were that a
  // view into buffer, the zeros would show in it.
  std::fill(buffer.begin(), buffer.end(), 0);
  EXPECT_LE(largestChannelDifference(decoded, kColour), 3.0);
}

TEST(ImageCodec, KeepsTheStreamsColourFormatAndSize) {
  const cv::Mat grey(30, 50, CV_8UC1, cv::Scalar(90));
  const auto [next, value] = Packer::unpack(Packer::pack(grey), 0);
  // A grey stream has to stay at one channel and not be widened to three.
  EXPECT_EQ(value.value<cv::Mat>().type(), CV_8UC1);
  EXPECT_EQ(value.value<cv::Mat>().size(), grey.size());
}

// The JPEG stream that the codec writes for image.
Bytearray encodersStream(const cv::Mat& image) {
  const Bytearray packed = Packer::pack(image);
  return Bytearray(packed.begin() + 8, packed.end());
}

// Set up after kColour, which it reads: within one source file such constants are initialised in
// the order of their definitions.
const cv::Mat kSmallImage = uniformImage(48, 64, kColour);

// stream with the frame size of its frame header (SOF0 or SOF2) replaced.
Bytearray declaringSize(Bytearray stream, int rows, int cols) {
  // Baseline first, then progressive; a result equal to the stream's size stands for no such
  // marker. The stream must hold one of the two, since the copy below writes four bytes at a fixed
  // distance from it.
  std::size_t frame = findMarker(stream, 0xC0);
  if (frame == stream.size()) {
    frame = findMarker(stream, 0xC2);
  }
  // Two bytes each, high byte first, rows before columns: 8193 becomes 0x20 0x01.
  const Bytearray size{static_cast<unsigned char>(rows >> 8), static_cast<unsigned char>(rows),
                       static_cast<unsigned char>(cols >> 8), static_cast<unsigned char>(cols)};
  // The size lies 5 bytes after the start of the marker: two for the marker, two for the segment's
  // length and one for the sample precision.
  std::copy(size.begin(), size.end(), stream.begin() + static_cast<long>(frame) + 5);
  return stream;
}

// stream with an application segment after its start marker that holds
// count scan markers as data.
Bytearray withScanMarkersInASegment(const Bytearray& stream, std::size_t count) {
  Bytearray segment{0xFF, 0xEF};
  // A segment's length counts its own two bytes but not the marker: three scan markers give 2 + 12
  // = 14. The field has 16 bits, so count can be 16383 at most.
  const std::size_t length = 2 + 4 * count;
  segment.push_back(static_cast<unsigned char>(length >> 8));
  segment.push_back(static_cast<unsigned char>(length));
  for (std::size_t n = 0; n < count; ++n) {
    segment.insert(segment.end(), {0xFF, 0xDA, 0x00, 0x08});
  }
  Bytearray out = stream;
  // The start marker takes the first two bytes and has to stay in front.
  out.insert(out.begin() + 2, segment.begin(), segment.end());
  return out;
}

// What the codec makes of a JPEG stream.
enum class Outcome {
  kDecodes,        // the 48 x 64 image, within JPEG tolerance
  kDoesNotDecode,  // an empty image, and the position after the stream
  kRefused,        // FormatError naming the limit, before anything is decoded
};

// Hostile, damaged and foreign streams under "JP".
struct StreamRow {
  std::string name;
  std::function<Bytearray()> stream;
  Outcome outcome;
  // Read only for kRefused rows; the default lets the others leave it out.
  std::string refusal = "";  // a part of the FormatError's message
};

// GoogleTest finds this by the argument's type and prints the name in its messages in place of the
// members.
void PrintTo(const StreamRow& row, std::ostream* os) {
  *os << row.name;
}

class ImageStream : public testing::TestWithParam<StreamRow> {};

TEST_P(ImageStream, GivesItsOutcome) {
  const StreamRow& row = GetParam();
  const Bytearray packed = packedImageOf(row.stream());
  if (row.outcome == Outcome::kRefused) {
    // Written out rather than with EXPECT_THROW because the message is checked too. An exception
    // of another type leaves the test body, which GoogleTest reports as a failure.
    try {
      Packer::unpack(packed, 0);
      ADD_FAILURE() << "not refused";
    } catch (const FormatError& error) {
      EXPECT_NE(std::string(error.what()).find(row.refusal), std::string::npos) << error.what();
    }
    return;
  }
  const auto [next, value] = Packer::unpack(packed, 0);
  // Holds for both outcomes that are left: a stream that does not decode is still stepped over, so
  // what follows it in a longer array can be read.
  EXPECT_EQ(next, static_cast<int>(packed.size()));
  const cv::Mat& image = value.value<cv::Mat>();
  if (row.outcome == Outcome::kDoesNotDecode) {
    EXPECT_TRUE(image.empty());
    return;
  }
  // Stops here on a wrong size, such as that of an empty image, before the pixels are compared.
  ASSERT_EQ(image.size(), kSmallImage.size());
  EXPECT_LE(largestChannelDifference(image, kColour), 3.0);
}

// The header check that a stream passed on undecoded must pass takes what
// the decoder takes and refuses what it refuses.
TEST_P(ImageStream, HasAShapeWhereTheDecoderTakesIt) {
  const StreamRow& row = GetParam();
  const Bytearray stream = row.stream();
  const std::optional<jpeg::Shape> shape = jpeg::shapeOf(stream.data(), stream.size());
  // Rows that do not decode are left open: a stream that is damaged only in its scan data can have
  // sound headers, so either answer passes.
  if (row.outcome == Outcome::kRefused) {
    EXPECT_FALSE(shape);
  } else if (row.outcome == Outcome::kDecodes) {
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->rows, kSmallImage.rows);
    EXPECT_EQ(shape->columns, kSmallImage.cols);
    EXPECT_EQ(shape->channels, 3);
  }
}

// The streams are made by functions, so the work is done when a test runs and not when the table
// is registered. The size rows close in on the byte limit from both sides: at three channels 8192
// x 16384 takes 402653184 bytes and passes, one row more adds 49152 and is refused. The names
// become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageStream,
    testing::Values(
        StreamRow{"TheEncodersOwn", [] { return encodersStream(kSmallImage); }, Outcome::kDecodes},
        StreamRow{
            "ScansAtTheLimit",
            [] { return withScans(fullPrecisionProgressiveJpeg(kSmallImage), jpeg::kMaxScans); },
            Outcome::kDecodes},
        StreamRow{"OneScanOverTheLimit",
                  [] {
                    // With the row above this pins the limit on both sides: kMaxScans scans
                    // decode, one more does not, and the message has to give the count found.
                    return withScans(fullPrecisionProgressiveJpeg(kSmallImage),
                                     jpeg::kMaxScans + 1);
                  },
                  Outcome::kRefused, std::to_string(jpeg::kMaxScans + 1) + " scans"},
        StreamRow{"ItsScansRepeatedAThousandTimes",
                  [] { return withScans(encodersStream(kSmallImage), 1000); }, Outcome::kRefused,
                  "scans"},
        // Only markers count, not bytes that look like one inside a segment.
        StreamRow{"ScanMarkersInsideASegment",
                  [] {
                    // The count that is refused as real scans has to decode when it is only data,
                    // so a plain search for the two marker bytes would fail this row.
                    return withScanMarkersInASegment(encodersStream(kSmallImage),
                                                     jpeg::kMaxScans + 1);
                  },
                  Outcome::kDecodes},
        StreamRow{
            "HugeDeclaredSize",
            [] { return declaringSize(jpegStream(uniformImage(8, 8, kColour)), 65500, 65500); },
            Outcome::kRefused, "bytes"},
        StreamRow{
            "DeclaredSizeOneRowOverTheByteLimit",
            [] { return declaringSize(jpegStream(uniformImage(8, 8, kColour)), 8193, 16384); },
            Outcome::kRefused, "bytes"},
        // Passes the limit, then ends where the declared size needs more data.
        StreamRow{
            "DeclaredSizeAtTheByteLimit",
            [] { return declaringSize(jpegStream(uniformImage(8, 8, kColour)), 8192, 16384); },
            Outcome::kDoesNotDecode},
        StreamRow{"CutInTheMiddle",
                  [] {
                    // The stream is cut before it is packed, so the damage lies inside the JPEG
                    // data and not in the message's length.
                    Bytearray stream = encodersStream(kSmallImage);
                    stream.resize(stream.size() / 2);
                    return stream;
                  },
                  Outcome::kDoesNotDecode},
        StreamRow{"WithoutItsEndMarker",
                  [] {
                    Bytearray stream = encodersStream(kSmallImage);
                    // Takes off the two bytes of the end marker alone. All the scan data is there,
                    // yet the stream counts as unfinished and gives an empty image.
                    stream.resize(stream.size() - 2);
                    return stream;
                  },
                  Outcome::kDoesNotDecode},
        StreamRow{"CutBeforeTheFrameHeader",
                  [] {
                    // Made by jpegStream because the cut looks for the baseline marker 0xC0, which
                    // the codec's progressive streams do not have.
                    Bytearray stream = jpegStream(uniformImage(8, 8, kColour));
                    stream.resize(findMarker(stream, 0xC0));
                    return stream;
                  },
                  Outcome::kDoesNotDecode},
        // CMYK: no image type of the viewer's holds four components.
        StreamRow{"FourComponents",
                  [] { return fullPrecisionProgressiveJpeg(cv::Mat(48, 64, CV_8UC4, kColour)); },
                  Outcome::kDoesNotDecode},
        StreamRow{"OnlyTheStartMarker",
                  [] {
                    return Bytearray{0xFF, 0xD8};
                  },
                  Outcome::kDoesNotDecode},
        StreamRow{"NoBytes", [] { return Bytearray{}; }, Outcome::kDoesNotDecode},
        StreamRow{"Text", [] { return Bytearray{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}; },
                  Outcome::kDoesNotDecode},
        StreamRow{"APngImage",  // other formats are not decoded
                  [] {
                    std::vector<unsigned char> png;
                    cv::imencode(".png", kSmallImage, png);
                    return Bytearray(png);
                  },
                  Outcome::kDoesNotDecode}),
    [](const testing::TestParamInfo<StreamRow>& row) { return row.param.name; });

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

// Chooses the stated length and the number of bytes behind it apart from each other:
// withLength(100, 99) is a message that is one byte short.
Bytearray withLength(int length, std::size_t streamBytes) {
  Bytearray out{'J', 'P'};
  Packer::packInto(out, length);
  out.resize(out.size() + streamBytes, 0xFF);
  return out;
}

// Only the lower-case code is unknown to the registry; the other rows get as far as the image
// decoder and fail in the head. "!I" is the code of unsigned int, so a length of the right width
// but the wrong type is refused as well. INT_MAX catches a bounds check that adds it to a
// position, because that sum does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectsMalformedImage,
    testing::Values(MalformedRow{"LowerCaseCode",
                                 [] { return Bytearray{'j', 'p', '!', 'i', 0, 0, 0, 0}; }, true},
                    MalformedRow{"CodeAlone",
                                 [] {
                                   return Bytearray{'J', 'P'};
                                 },
                                 false},
                    MalformedRow{"LengthCut", [] { return Bytearray{'J', 'P', '!', 'i', 0, 0}; },
                                 false},
                    MalformedRow{"LengthNotAnInt",
                                 [] { return Bytearray{'J', 'P', '!', 'I', 0, 0, 0, 0}; }, false},
                    MalformedRow{"NegativeLength", [] { return withLength(-1, 16); }, false},
                    MalformedRow{"LengthPastTheEnd", [] { return withLength(100, 99); }, false},
                    MalformedRow{"LargestLength", [] { return withLength(INT_MAX, 4); }, false}),
    [](const testing::TestParamInfo<MalformedRow>& row) { return row.param.name; });

// A frame with detail in every channel: JPEG tolerance differs by pixel.
cv::Mat gradientImage(int rows, int cols, int type) {
  // Writes one byte for each sample, so type must have 8-bit samples. The values step every 4 rows
  // and every 3 samples, and row 8, sample 9 gets 2 + 3 = 5; after 255 they drop to 0, which
  // leaves hard edges in large images.
  cv::Mat image(rows, cols, type);
  for (int row = 0; row < rows; ++row) {
    uchar* pixels = image.ptr(row);
    for (int byte = 0; byte < cols * image.channels(); ++byte) {
      pixels[byte] = static_cast<uchar>((row / 4 + byte / 3) % 256);
    }
  }
  return image;
}

TEST(ImageCodec, DecodesTheEncodersFramesToTheSamePixelsAsOpenCv) {
  for (const int type : {CV_8UC3, CV_8UC1}) {
    const Bytearray stream = encodersStream(gradientImage(480, 640, type));
    const cv::Mat ours = jpeg::decode(stream.data(), stream.size());
    // IMREAD_ANYCOLOR keeps a grey stream at one channel, where the default flag would turn it
    // into three.
    const cv::Mat openCvs = cv::imdecode(stream, cv::IMREAD_ANYCOLOR);
    // Type and size come first, since cv::norm throws on images that do not match.
    ASSERT_EQ(ours.type(), openCvs.type());
    ASSERT_EQ(ours.size(), openCvs.size());
    // NORM_INF is the largest single difference, so 0 means that every sample is equal.
    EXPECT_EQ(cv::norm(ours, openCvs, cv::NORM_INF), 0.0) << "type " << type;
  }
}

// The largest frames that real use brings: 20 megapixels.
TEST(ImageCodec, RoundTripsA5000By4000Image) {
  // Rows come first here, so the image is 5000 wide and 4000 high.
  const cv::Mat image = gradientImage(4000, 5000, CV_8UC3);
  const Bytearray packed = Packer::pack(image);
  const auto [next, value] = Packer::unpack(packed, 0);
  EXPECT_EQ(next, static_cast<int>(packed.size()));
  const cv::Mat& decoded = value.value<cv::Mat>();
  ASSERT_EQ(decoded.size(), image.size());
  ASSERT_EQ(decoded.type(), CV_8UC3);
  cv::Mat difference;
  cv::absdiff(decoded, image, difference);
  // The mean and not the largest difference, because JPEG can miss single samples by far at the
  // hard edges of the gradient. reshape(1) makes element 0 the mean over all channels.
  EXPECT_LT(cv::mean(difference.reshape(1))[0], 2.0);
}

TEST(ImageCodec, ACancelledDecodeRaisesCancelledThroughUnpack) {
  const Bytearray packed = Packer::pack(kSmallImage);
  // Set before the decode starts, so the outcome does not hang on timing. The packing is done
  // before the scope opens, and Cancelled has to come out of unpack as itself, not as an empty
  // image.
  const std::atomic<bool> set{true};
  const jpeg::CancelScope scope(set);
  EXPECT_THROW(Packer::unpack(packed, 0), jpeg::Cancelled);
}

TEST(ImageCodec, TheInnermostCancelScopeOfTheThreadHolds) {
  const Bytearray stream = encodersStream(kSmallImage);
  const std::atomic<bool> set{true};
  const std::atomic<bool> clear{false};
  {
    const jpeg::CancelScope outer(set);
    {
      // The inner scope's clear flag hides the outer one that is set; once the inner scope ends,
      // the outer one holds again and the next decode throws.
      const jpeg::CancelScope inner(clear);
      EXPECT_FALSE(jpeg::decode(stream.data(), stream.size()).empty());
    }
    EXPECT_THROW(jpeg::decode(stream.data(), stream.size()), jpeg::Cancelled);
    // Other threads have no scope.
    std::thread other([&] { EXPECT_FALSE(jpeg::decode(stream.data(), stream.size()).empty()); });
    // Joined while outer is still open on this thread, which is what shows that a scope does not
    // reach other threads. The lambda also refers to stream, so it must finish before the test
    // goes on to its end.
    other.join();
  }
  EXPECT_FALSE(jpeg::decode(stream.data(), stream.size()).empty());
}

// A grey 8192 x 8192 image in kMaxScans scans: about a second of decoding.
TEST(ImageCodec, EndsADecodeInProgressWithinHalfASecondOfItsFlag) {
  // Built before the task starts, so the slow encoding does not count towards the times below.
  const Bytearray bomb = withScans(
      fullPrecisionProgressiveJpeg(cv::Mat(8192, 8192, CV_8UC1, cv::Scalar(90))), jpeg::kMaxScans);
  std::atomic<bool> cancel{false};
  std::promise<void> started;
  auto decoding = std::async(std::launch::async, [&] {
    // Opened inside the task, since a scope holds only for the thread that opens it.
    const jpeg::CancelScope scope(cancel);
    started.set_value();
    return jpeg::decode(bomb.data(), bomb.size());
  });
  started.get_future().wait();
  // Gives the decode time to get under way after the signal, which is sent just before it. The
  // flag must still come before the decode ends, or get() returns an image and the test fails.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel = true;
  const auto flagged = std::chrono::steady_clock::now();
  // get() waits for the task and throws its exception again here, so the time below runs from the
  // flag to the end of the task.
  EXPECT_THROW(decoding.get(), jpeg::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - flagged, std::chrono::milliseconds(500));
}

}  // namespace
