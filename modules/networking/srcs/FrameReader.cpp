/*
 * Cuts a byte stream into frames, a fixed-size header followed by a payload, however the bytes are
 * split between reads. One readFrom call makes one successful non-blocking read at most, either
 * into the payload itself or through a staging block that consume takes apart. Finished frames
 * wait in _ready until takeFrame. An announced length over the limit sets _broken, which refuses
 * further input until reset.
 */
#include "networking/FrameReader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace networking {

namespace {

// The block that small frame parts are read through, one per reading thread.
std::vector<unsigned char>& readBlock(std::size_t size) {
  // Readers on the same thread can share it, because readFrom uses up the bytes before it returns.
  thread_local std::vector<unsigned char> block;
  if (block.size() < size) {
    block.resize(size);
  }
  return block;
}

FrameReader::Outcome outcomeOf(ssize_t count) {
  if (count > 0) {
    return FrameReader::Outcome::Progress;
  }
  if (count == 0) {
    return FrameReader::Outcome::Closed;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK ? FrameReader::Outcome::WouldBlock
                                                 : FrameReader::Outcome::Failed;
}

ssize_t receiveInto(int socket, unsigned char* target, std::size_t size) {
  ssize_t count = 0;
  do {
    count = recv(socket, target, size, MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  return count;
}

}  // namespace

FrameReader::Outcome FrameReader::readFrom(int socket, std::uint32_t maxLength, int chunk,
                                           bool readAhead) {
  if (_broken) {
    return Outcome::TooLong;
  }
  const std::size_t block = static_cast<std::size_t>(std::max(chunk, 1));
  const std::size_t part = _partRemaining();
  if (_inPayload && part >= block) {
    const ssize_t count = receiveInto(socket, _payload.data() + _payloadFill, _roomInPayload());
    if (count > 0) {
      _payloadArrived(static_cast<std::size_t>(count));
    }
    return outcomeOf(count);
  }
  std::vector<unsigned char>& staging = readBlock(block);
  // Without readAhead the read stops at the end of the current header or payload, so that later
  // bytes stay in the socket.
  const std::size_t size = readAhead ? block : std::min(block, part);
  const ssize_t count = receiveInto(socket, staging.data(), size);
  if (count > 0 && !consume(staging.data(), static_cast<std::size_t>(count), maxLength)) {
    return Outcome::TooLong;
  }
  return outcomeOf(count);
}

bool FrameReader::consume(const unsigned char* data, std::size_t size, std::uint32_t maxLength) {
  while (size > 0 && !_broken) {
    std::size_t take = std::min(size, _partRemaining());
    if (!_inPayload) {
      std::memcpy(_header + _headerFill, data, take);
      _headerFill += take;
      if (_headerFill == kFrameHeaderSize && !_takeHeader(maxLength)) {
        _broken = true;
      }
    } else {
      take = std::min(take, _roomInPayload());
      std::memcpy(_payload.data() + _payloadFill, data, take);
      _payloadArrived(take);
    }
    data += take;
    size -= take;
  }
  return !_broken;
}

bool FrameReader::_takeHeader(std::uint32_t maxLength) {
  // The length is big-endian in bytes 2 to 5: 0, 0, 1, 44 gives 300.
  const std::uint32_t length =
      static_cast<std::uint32_t>(_header[2]) << 24 | static_cast<std::uint32_t>(_header[3]) << 16 |
      static_cast<std::uint32_t>(_header[4]) << 8 | static_cast<std::uint32_t>(_header[5]);
  _headerFill = 0;
  // INT_MAX is a bound too, because Buffer lengths are int.
  if (length > std::min<std::uint32_t>(maxLength, INT_MAX)) {
    return false;
  }
  // An empty frame is finished here, as no payload byte will follow to complete it.
  if (length == 0) {
    _ready.emplace_back(nullptr, 0);
    return true;
  }
  _payloadLength = length;
  // The first block is capped, so that memory grows with the bytes that arrive and not with the
  // length announced.
  _payload.allocate(static_cast<int>(std::min<std::size_t>(length, kFirstPayloadBlock)));
  _payloadFill = 0;
  _inPayload = true;
  return true;
}

std::size_t FrameReader::_roomInPayload() {
  const auto capacity = static_cast<std::size_t>(_payload.length());
  if (_payloadFill == capacity) {
    Buffer larger(nullptr, 0);
    // Doubles up to the payload length: a full block of 40 bytes for a payload of 100 grows to 80,
    // then to 100.
    larger.allocate(static_cast<int>(std::min<std::size_t>(2 * capacity, _payloadLength)));
    std::memcpy(larger.data(), _payload.data(), _payloadFill);
    _payload = std::move(larger);
  }
  return static_cast<std::size_t>(_payload.length()) - _payloadFill;
}

void FrameReader::_payloadArrived(std::size_t count) {
  _payloadFill += count;
  if (_payloadFill == _payloadLength) {
    _ready.push_back(std::move(_payload));
    _inPayload = false;
  }
}

// Never 0 between parts, since empty payloads are not entered; consume relies on this to advance
// on every turn.
std::size_t FrameReader::_partRemaining() const {
  return _inPayload ? _payloadLength - _payloadFill : kFrameHeaderSize - _headerFill;
}

// Needs a finished frame in _ready: front of an empty queue is undefined.
Buffer FrameReader::takeFrame() {
  Buffer frame = std::move(_ready.front());
  _ready.pop_front();
  return frame;
}

void FrameReader::reset() {
  *this = FrameReader();
}

}  // namespace networking
