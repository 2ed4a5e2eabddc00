/*
 * Checks that received bytes form one whole image message: the tag, a length that matches, and the
 * JPEG start marker.
 */
#include "relay/ImageMessage.hpp"

#include <cstdint>
#include <cstring>

namespace relay {

namespace {

constexpr std::size_t kHeadSize = 8;  // "JP!i" and the length
constexpr unsigned char kStartOfImage[] = {0xFF, 0xD8};

}  // namespace

bool isImageMessage(const unsigned char* data, std::size_t size) {
  if (data == nullptr || size < kHeadSize + sizeof kStartOfImage ||
      std::memcmp(data, "JP!i", 4) != 0) {
    return false;
  }
  // Big-endian: the bytes 0, 1, 0, 2 announce 65538, so size must be exactly 65546.
  const std::uint32_t announced = static_cast<std::uint32_t>(data[4]) << 24 |
                                  static_cast<std::uint32_t>(data[5]) << 16 |
                                  static_cast<std::uint32_t>(data[6]) << 8 | data[7];
  return announced == size - kHeadSize &&
         std::memcmp(data + kHeadSize, kStartOfImage, sizeof kStartOfImage) == 0;
}

}  // namespace relay
