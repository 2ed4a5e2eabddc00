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
#include "imaging/JpegDecoder.hpp"

namespace encoding {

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
// says otherwise. Decodes with jpeg::decode to the stream's own colour format
// (grey or BGR), 8 bits per channel: bytes that are not a usable JPEG stream
// give an empty image, a stream beyond the decoder's limits raises
// FormatError, and a cancelled decode raises jpeg::Cancelled (see
// jpeg::CancelScope).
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
    appendJpeg(out, jpeg.data(), jpeg.size());
  }

  // Appends the payload of an image whose JPEG stream is at hand: its
  // length, then its bytes as they are.
  static void appendJpeg(Bytearray& out, const unsigned char* jpeg, std::size_t size) {
    packLengthPrefix(out, size, "image length");
    out.insert(out.end(), jpeg, jpeg + size);
  }

  static DecoderResult decode(const Bytearray& buffer, int index) {
    const auto [length, start] = unpackLengthPrefix(buffer, index, "image length");
    requireBytes(buffer, start, static_cast<std::size_t>(length), "image bytes");
    // The stream is read where it lies in buffer, without a copy.
    cv::Mat image;
    try {
      image = jpeg::decode(buffer.data() + start, static_cast<std::size_t>(length));
    } catch (const jpeg::Refused& refusal) {
      throw FormatError("image at byte " + std::to_string(start) + ": " + refusal.what());
    }
    return {start + length, Generic(std::move(image))};
  }

 private:
  static void fake() { (void)s_bRegistered; }
};

// The bytes of an image message that this codec packs before the JPEG
// stream: "JP", then the length as a packed int ("!i" and four bytes).
inline constexpr std::size_t kImageMessageHead = 8;

// The image message of a JPEG stream at hand, framed as the codec frames an
// image it encodes ("JP", the length, the bytes), without decoding it.
// Throws FormatError for a stream too large for a length prefix.
inline Bytearray packJpeg(const unsigned char* jpeg, std::size_t size) {
  Bytearray out;
  out.reserve(kImageMessageHead + size);
  for (const char letter : PackTraits<cv::Mat>::code()) {
    out.push_back(static_cast<unsigned char>(letter));
  }
  PackTraits<cv::Mat>::appendJpeg(out, jpeg, size);
  return out;
}

}  // namespace encoding
