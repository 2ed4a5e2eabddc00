#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "networking/Buffer.hpp"
#include "networking/TCPAbstraction.hpp"

namespace networking {

// The read state of one connection: the part of a frame that has arrived so
// far, kept between reads, and the frames completed but not yet taken. It
// holds no descriptor; readFrom reads from the socket it is given.
//
// Memory follows the bytes that arrive, not the length that a header
// announces: a payload's block starts at kFirstPayloadBlock bytes and doubles
// as it fills, so a peer that announces a long frame and sends little of it
// costs little.
class FrameReader {
 public:
  static constexpr std::size_t kFirstPayloadBlock = 64 * 1024;

  enum class Outcome {
    Progress,    // bytes arrived (possibly completing frames)
    WouldBlock,  // nothing to read now
    Closed,      // the peer ended the stream
    Failed,      // the connection failed
    TooLong,     // a header announced more than the limit; the reader takes nothing more
  };

  // One non-blocking read from socket. With readAhead, a frame part shorter
  // than chunk bytes is read through a block of chunk bytes (several small
  // frames in one call); without it, never more than the current part, so
  // that the bytes after the frame stay in the socket. Longer parts are read
  // straight into the frame's buffer. Throws std::bad_alloc when a frame's
  // buffer cannot be allocated.
  Outcome readFrom(int socket, std::uint32_t maxLength, int chunk, bool readAhead);
  // Takes size bytes of the stream. Returns false, and takes nothing more
  // from then on, when a header announces more than maxLength (values above
  // 2^31 - 1 act as 2^31 - 1).
  bool consume(const unsigned char* data, std::size_t size, std::uint32_t maxLength);

  bool hasFrame() const { return !_ready.empty(); }
  // The oldest completed frame's payload, moved out; a buffer without a block
  // for a zero-length payload. Only when hasFrame().
  Buffer takeFrame();
  // Whether part of a frame has arrived but not all of it.
  bool midFrame() const { return _headerFill > 0 || _inPayload; }
  // Bytes held for the frame under way (its payload's block so far).
  std::size_t heldBytes() const {
    return _inPayload ? static_cast<std::size_t>(_payload.length()) : 0;
  }
  // Forgets everything: a new stream starts.
  void reset();

 private:
  std::size_t _partRemaining() const;
  bool _takeHeader(std::uint32_t maxLength);
  // count more payload bytes are in place; a whole payload joins the ready frames.
  void _payloadArrived(std::size_t count);
  // Room left in the payload's block, which doubles (up to the announced
  // length) when it is full.
  std::size_t _roomInPayload();

  unsigned char _header[kFrameHeaderSize] = {};
  std::size_t _headerFill = 0;
  bool _inPayload = false;
  bool _broken = false;
  Buffer _payload{nullptr, 0};
  std::size_t _payloadLength = 0;
  std::size_t _payloadFill = 0;
  std::deque<Buffer> _ready;
};

}  // namespace networking
