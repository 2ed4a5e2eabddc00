#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "networking/Buffer.hpp"

namespace http {

// The multipart boundary of /stream.mjpg.
inline constexpr const char* kBoundary = "frame";
// What a stream writes before its first part: the first boundary line. Each
// part ends with the next boundary line, so that a browser shows a frame as
// soon as its last byte arrives instead of when the next frame starts.
extern const std::string kStreamOpening;

// One published frame as the HTTP side serves it: the image message it came
// from, shared and never copied, the JPEG's place inside it, and the head of
// its multipart part.
class Frame {
 public:
  // Takes an image message payload: "JP", the JPEG length as a packed int
  // ("!i" and four bytes, big-endian), then exactly that many JPEG bytes.
  // Throws std::invalid_argument for anything else.
  explicit Frame(std::shared_ptr<const networking::Buffer> imageMessage);

  const unsigned char* jpeg() const { return _jpeg; }
  std::size_t jpegSize() const { return _jpegSize; }

  // The frame as one part of the stream: its head, the JPEG, the next
  // boundary line.
  std::size_t partSize() const;
  // Copies at most max bytes of the part, from offset on, to out; returns
  // how many it copied.
  std::size_t copyPart(std::size_t offset, char* out, std::size_t max) const;

 private:
  std::shared_ptr<const networking::Buffer> _message;
  const unsigned char* _jpeg;
  std::size_t _jpegSize;
  std::string _partHead;
};

}  // namespace http
