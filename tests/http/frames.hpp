#pragma once

// Image messages for the HTTP tests, packed as the server packs its frames.

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "encoding/pack.hpp"
#include "imaging/PackImage.hpp"
#include "networking/Buffer.hpp"

namespace frames {

// "JP" and the packed length come before the JPEG in an image message.
inline constexpr std::size_t kJpegOffset = 8;

using Message = std::shared_ptr<const networking::Buffer>;

inline Message imageMessage(const cv::Mat& image) {
  return std::make_shared<const networking::Buffer>(encoding::Packer::pack(image));
}

// A 640 x 480 frame in one colour (blue, green, red), as the server paints it.
inline Message colourMessage(const cv::Scalar& colour) {
  return imageMessage(cv::Mat(480, 640, CV_8UC3, colour));
}

// A 640 x 480 frame of noise: a JPEG of some hundreds of kilobytes, so that a
// few of them fill a socket's buffers.
inline Message noiseMessage(int seed) {
  cv::Mat image(480, 640, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return imageMessage(image);
}

// The JPEG stream inside an image message.
inline std::string jpegOf(const Message& message) {
  const auto* bytes = reinterpret_cast<const char*>(message->data());
  return std::string(bytes + kJpegOffset, bytes + message->length());
}

}  // namespace frames
