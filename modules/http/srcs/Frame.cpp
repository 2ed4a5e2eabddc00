/*
 * Checks an image message once, at construction, then hands out its JPEG, whole or as a multipart
 * part copied in chunks. The JPEG pointer looks into the shared message, which the Frame keeps
 * alive.
 */
#include "Frame.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace http {

namespace {

// "JP", then the packed int: "!i" and four bytes.
constexpr std::size_t kImageHeadSize = 8;
const std::string kPartHead = "Content-Type: image/jpeg\r\n\r\n";
// Built at start-up from kPartHead, as kStreamOpening is, so kPartHead must stay defined above
// both.
const std::string kPartTail = std::string("\r\n--") + kBoundary + "\r\n" + kPartHead;

std::uint32_t bigEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The JPEG length an image message announces, checked against its size.
std::size_t checkedJpegSize(const networking::Buffer* message) {
  if (message == nullptr || message->length() < static_cast<int>(kImageHeadSize) ||
      std::memcmp(message->data(), "JP!i", 4) != 0) {
    throw std::invalid_argument("not an image message");
  }
  const std::size_t announced = bigEndian32(message->data() + 4);
  // The message has at least 8 bytes here, so the subtraction cannot wrap; an announced 1000 needs
  // a message of exactly 1008.
  if (announced != static_cast<std::size_t>(message->length()) - kImageHeadSize) {
    throw std::invalid_argument("image message length does not match its JPEG");
  }
  return announced;
}

}  // namespace

const std::string kStreamOpening = std::string("--") + kBoundary + "\r\n" + kPartHead;

Frame::Frame(std::shared_ptr<const networking::Buffer> imageMessage)
    : _jpegSize(checkedJpegSize(imageMessage.get())) {
  // Taken before the move, which leaves imageMessage null.
  _jpeg = imageMessage->data() + kImageHeadSize;
  _message = std::move(imageMessage);
}

std::size_t Frame::partSize() const {
  return _jpegSize + kPartTail.size();
}

std::size_t Frame::copyPart(std::size_t offset, char* out, std::size_t max) const {
  const std::array<std::string_view, 2> pieces{
      std::string_view(reinterpret_cast<const char*>(_jpeg), _jpegSize), kPartTail};
  std::size_t copied = 0;
  std::size_t pieceStart = 0;
  for (const std::string_view piece : pieces) {
    const std::size_t pieceEnd = pieceStart + piece.size();
    // With a 100-byte JPEG, offset 90 and max 20, the first round copies 10 bytes and moves offset
    // to 100, and the second takes 10 from the tail. An offset at or past the end copies nothing.
    if (offset < pieceEnd && copied < max) {
      const std::size_t count = std::min(pieceEnd - offset, max - copied);
      std::memcpy(out + copied, piece.data() + (offset - pieceStart), count);
      copied += count;
      offset += count;
    }
    pieceStart = pieceEnd;
  }
  return copied;
}

}  // namespace http
