#pragma once

// The JPEG decoder of the image codec: libjpeg's own decoder, bounded in the
// work and the memory that a stream may ask for, and interruptible from
// another thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace jpeg {

// Most scans (SOS markers) a stream may hold. Standard encoders write one
// scan for a baseline image and about ten for a progressive colour image;
// the decoder's time grows with the number of scans, so a stream that
// repeats its scans could otherwise keep it busy for as long as it likes.
inline constexpr std::size_t kMaxScans = 64;

// Most bytes a decoded image may hold (width x height x channels), checked
// against the stream's frame header before anything is allocated: 2^27
// pixels of three channels. A 32 MiB message at quality 90 (about 2 bits per
// pixel for photographic content, where JPEG is visually lossless) carries
// up to 2^27 pixels. A progressive stream needs up to twice as many bytes
// again for its coefficients while it decodes.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{3} << 27;

// A stream refused for one of the limits above; what() names it.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A decode ended early by the cancellation flag of its thread.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("the JPEG decode was cancelled") {}
};

// While it lives, every decode on the thread that made it checks flag as it
// goes and throws Cancelled within a row of pixels (or a row of blocks of one
// scan) once flag is set. Scopes nest: the innermost one on a thread holds.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>& flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* _outer;
};

// The number of scans (SOS markers) of the JPEG stream in data, found the way
// the decoder finds its markers: segments skipped by their length, entropy
// coded data searched for the next marker, up to the end of the image. 0 for
// bytes that do not start with a JPEG start-of-image marker.
std::size_t countScans(const unsigned char* data, std::size_t size);

// The size of the image that a JPEG stream holds, as its frame header says.
struct Shape {
  int rows = 0;
  int columns = 0;
  int channels = 0;
};

// The shape of the JPEG stream in data, read from its headers without
// decoding its pixels, when decode would take it on: one or three
// components, within kMaxScans and kMaxDecodedBytes. Nothing for anything
// else. Whether its entropy-coded data is whole is not checked.
std::optional<Shape> shapeOf(const unsigned char* data, std::size_t size);

// Decodes the JPEG stream in data into a new image that owns its pixels: a
// one-component stream to CV_8UC1, a three-component one to CV_8UC3 in BGR
// order. Returns an empty image for bytes that are no JPEG stream, a stream
// that libjpeg finds corrupt or truncated (its warnings count as errors), and
// a stream of any other number of components. Throws Refused for a stream
// beyond kMaxScans or kMaxDecodedBytes, before decoding it, and Cancelled
// (see CancelScope). Whatever it throws, it leaves nothing allocated.
cv::Mat decode(const unsigned char* data, std::size_t size);

}  // namespace jpeg
