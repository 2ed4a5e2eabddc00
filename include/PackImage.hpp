#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"

namespace encoding {

// Largest image, in pixels, that a received JPEG stream may declare: the
// decoder allocates the whole image from the stream's header before reading
// its data, so a few hostile bytes could otherwise claim gigabytes.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 24;

namespace detail {

// Width times height declared by the first frame header (SOF0 to SOF15) of
// a JPEG stream; 0 when the bytes do not start a JPEG stream or hold no
// complete frame header.
inline uint64_t jpegDeclaredPixels(const unsigned char* jpeg, std::size_t size) {
  if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
    return 0;
  }
  std::size_t at = 2;
  while (at + 1 < size && jpeg[at] == 0xFF) {
    const unsigned char marker = jpeg[at + 1];
    if (marker == 0xFF) {
      ++at;  // fill byte
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;  // a marker without a segment
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA || at + 4 > size) {
      return 0;  // end of image, or scan data, before any frame header
    }
    const bool isFrameHeader =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (isFrameHeader) {
      if (at + 9 > size) {
        return 0;
      }
      const uint64_t height = (uint64_t{jpeg[at + 5]} << 8) | jpeg[at + 6];
      const uint64_t width = (uint64_t{jpeg[at + 7]} << 8) | jpeg[at + 8];
      return width * height;
    }
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (length < 2) {
      return 0;
    }
    at += 2 + length;
  }
  return 0;
}

}  // namespace detail

// How the image codec compresses: a JPEG quality from 1 to 100, progressive
// or baseline. Set once at start-up, before any thread packs an image.
struct JpegEncoding {
  int quality = 90;
  bool progressive = true;
};

inline JpegEncoding& jpegEncoding() {
  static JpegEncoding settings;
  return settings;
}

// Image, under "JP": the length L of a JPEG stream as a packed int, then the
// L bytes of a JPEG stream, progressive at quality 90 unless jpegEncoding()
// says otherwise. Decodes to the stream's own colour format, 8 bits per
// channel; bytes that are not a JPEG stream give an empty image.
template <>
class PackTraits<cv::Mat> : public RegisteredInFactory<cv::Mat> {
 public:
  static std::string code() { return "JP"; }

  static Bytearray encode(const Generic& value) { return detail::encodeViaInto<cv::Mat>(value); }

  // Appends the payload to out: the JPEG goes from the encoder's buffer
  // straight to the end of out.
  static void encodeInto(Bytearray& out, const Generic& value) {
    const JpegEncoding& settings = jpegEncoding();
    const std::vector<int> parameters{cv::IMWRITE_JPEG_QUALITY, settings.quality,
                                      cv::IMWRITE_JPEG_PROGRESSIVE, settings.progressive ? 1 : 0};
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpeg", value.value<cv::Mat>(), jpeg, parameters);
    packLengthPrefix(out, jpeg.size(), "image length");
    out.insert(out.end(), jpeg.begin(), jpeg.end());
  }

  static DecoderResult decode(const Bytearray& buffer, int index) {
    const auto [length, start] = unpackLengthPrefix(buffer, index, "image length");
    requireBytes(buffer, start, static_cast<std::size_t>(length), "image bytes");
    // The stream is read where it lies in buffer, without a copy.
    const unsigned char* jpeg = buffer.data() + start;
    const uint64_t pixels = detail::jpegDeclaredPixels(jpeg, static_cast<std::size_t>(length));
    if (pixels > kMaxImagePixels) {
      throw FormatError("image at byte " + std::to_string(start) + " declares " +
                        std::to_string(pixels) + " pixels, more than " +
                        std::to_string(kMaxImagePixels));
    }
    cv::Mat image =
        pixels == 0 ? cv::Mat() : cv::imdecode(cv::_InputArray(jpeg, length), cv::IMREAD_ANYCOLOR);
    return {start + length, Generic(std::move(image))};
  }

 private:
  static void fake() { (void)s_bRegistered; }
};

}  // namespace encoding
