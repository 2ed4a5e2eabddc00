// Feeds arbitrary bytes to the frame reader as a peer's whole stream, cut into
// pieces of a size that the input chooses. Input: one byte for the frame
// length limit (that many times 64 bytes; 0: kMaxFrameLength), one for the
// piece size (plus one), then the stream. Every frame the reader completes
// must be the next one that the stream announces and holds in full, within
// the limit; a header over the limit must stop the reader for good.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "networking/FrameReader.hpp"

namespace {

std::uint32_t lengthAt(const std::uint8_t* header) {
  return static_cast<std::uint32_t>(header[2]) << 24 | static_cast<std::uint32_t>(header[3]) << 16 |
         static_cast<std::uint32_t>(header[4]) << 8 | static_cast<std::uint32_t>(header[5]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint32_t limit = data[0] == 0 ? networking::kMaxFrameLength : data[0] * 64u;
  const std::size_t piece = static_cast<std::size_t>(data[1]) + 1;
  const std::uint8_t* stream = data + 2;
  const std::size_t streamSize = size - 2;

  networking::FrameReader reader;
  bool accepted = true;
  for (std::size_t at = 0; at < streamSize && accepted; at += piece) {
    accepted = reader.consume(stream + at, std::min(piece, streamSize - at), limit);
  }

  std::size_t offset = 0;
  bool refused = false;
  while (offset + networking::kFrameHeaderSize <= streamSize) {
    const std::uint32_t length = lengthAt(stream + offset);
    if (length > limit) {
      refused = true;
      break;
    }
    const std::size_t start = offset + networking::kFrameHeaderSize;
    if (start + length > streamSize) {
      break;
    }
    if (!reader.hasFrame()) {
      std::abort();
    }
    const networking::Buffer payload = reader.takeFrame();
    if (static_cast<std::size_t>(payload.length()) != length ||
        (length > 0 && std::memcmp(payload.data(), stream + start, length) != 0)) {
      std::abort();
    }
    offset = start + length;
  }
  if (reader.hasFrame() || refused == accepted) {
    std::abort();
  }
  return 0;
}
