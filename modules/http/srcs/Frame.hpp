#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "networking/Buffer.hpp"

namespace http {

// The multipart boundary of /stream.mjpg.
inline constexpr const char* kBoundary = "frame";
// What a stream writes before its first frame: the first boundary line and
// the head of the first part. Each frame is followed at once by the next
// boundary line and the next part's head: a browser shows a part when the
// head of the next one arrives, so this shows every frame as soon as its last
// byte arrives instead of when the next frame comes. (The parts therefore
// carry no Content-Length: it is written before the frame is known.)
extern const std::string kStreamOpening;

// One published frame as the HTTP side serves it: the image message it came
// from, shared and never copied, and the JPEG's place inside it.
class Frame {
 public:
  // Takes an image message payload: "JP", the JPEG length as a packed int
  // ("!i" and four bytes, big-endian), then exactly that many JPEG bytes.
  // Throws std::invalid_argument for anything else.
  explicit Frame(std::shared_ptr<const networking::Buffer> imageMessage);

  const unsigned char* jpeg() const { return _jpeg; }
  std::size_t jpegSize() const { return _jpegSize; }

  // The frame as one part of the stream: the JPEG, then the next boundary
  // line and part head.
  std::size_t partSize() const;
  // Copies at most max bytes of the part, from offset on, to out; returns
  // how many it copied.
  std::size_t copyPart(std::size_t offset, char* out, std::size_t max) const;

 private:
  std::shared_ptr<const networking::Buffer> _message;
  const unsigned char* _jpeg;
  std::size_t _jpegSize;
};

}  // namespace http
