#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "networking/ViewerStats.hpp"

namespace networking {

// Latest frame wins, for one subscriber of a frame stream: the one frame
// that waits for the subscriber to start it, and the figures of what the
// subscriber was given. A frame offered while another still waits replaces
// it, and the replaced one counts as skipped; a frame that was taken always
// completes.
//
// Threads: offer, take and waiting are called under the owner's lock (the
// publisher offers, the subscriber's thread takes); the figures are atomic
// and may be read and counted on any thread.
template <typename T>
class FrameSlot {
 public:
  using Frame = std::shared_ptr<const T>;

  // Makes frame, bytes long as it will be written, the one that waits.
  // Returns the frame it replaced, if any, for the caller to release outside
  // its lock.
  Frame offer(Frame frame, std::size_t bytes) {
    Frame replaced = std::exchange(_waiting, std::move(frame));
    if (replaced != nullptr) {
      ++_framesSkipped;
      _bytesQueued -= _waitingBytes;
    }
    _waitingBytes = bytes;
    _bytesQueued += bytes;
    return replaced;
  }
  // The frame that waits, leaving the slot empty; null when none waits. Its
  // bytes stay queued until they are written.
  Frame take() {
    _waitingBytes = 0;
    return std::exchange(_waiting, nullptr);
  }
  bool waiting() const { return _waiting != nullptr; }

  // Bytes of frames that are never skipped, queued to be written.
  void queued(std::size_t bytes) { _bytesQueued += bytes; }
  void wrote(std::size_t bytes) {
    _bytesSent += bytes;
    _bytesQueued -= bytes;
  }
  // A frame taken from the slot has been written whole.
  void completed() { ++_framesSent; }
  // Queued bytes that will never be written (the subscriber has gone).
  void discarded(std::size_t bytes) { _bytesQueued -= bytes; }

  std::uint64_t bytesQueued() const { return _bytesQueued; }
  // The four figures of stats.
  void fill(ViewerStats& stats) const {
    stats.framesSent = _framesSent;
    stats.framesSkipped = _framesSkipped;
    stats.bytesSent = _bytesSent;
    stats.bytesQueued = _bytesQueued;
  }

 private:
  Frame _waiting;
  std::size_t _waitingBytes = 0;
  std::atomic<std::uint64_t> _framesSent{0};
  std::atomic<std::uint64_t> _framesSkipped{0};
  std::atomic<std::uint64_t> _bytesSent{0};
  std::atomic<std::uint64_t> _bytesQueued{0};
};

}  // namespace networking
