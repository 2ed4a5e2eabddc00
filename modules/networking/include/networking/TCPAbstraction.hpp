#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "networking/Buffer.hpp"
#include "networking/Exception.hpp"

namespace networking {

// Size of the frame header: '!', 'i', then the payload length as an unsigned
// 32-bit big-endian number.
inline constexpr int kFrameHeaderSize = 6;
// Longest payload that a frame header may announce. Frames carry JPEG images
// of a few hundred kilobytes; a longer announcement breaks the protocol and is
// rejected before anything of its size is allocated.
inline constexpr std::uint32_t kMaxFrameLength = 32u * 1024u * 1024u;
// How long a transfer on a server endpoint may make no progress before the
// connection counts as lost: a viewer that stops reading, or stops sending in
// the middle of a frame, is dropped after this long.
inline constexpr std::chrono::milliseconds kStallTimeout{3000};
// A wait without time limit.
inline constexpr std::chrono::milliseconds kNoTimeLimit{-1};
// Pause after a failure caused by exhausted resources (descriptors, memory),
// so that a loop retrying it does not spin.
inline constexpr std::chrono::milliseconds kResourceBackOff{100};

// An eventfd that wakes the threads polling it: readable from notify() until
// clear().
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void notify();
  void clear();
  int fd() const { return _fd; }

 private:
  int _fd;
};

// Common base of the endpoints: the endpoint's socket, its ready flag, the
// chunk size, and the framed transfers on a connected socket.
class TCPAbstraction {
 public:
  explicit TCPAbstraction(int bufSize, std::chrono::milliseconds stallTimeout = kNoTimeLimit);

 protected:
  // Whether socket is readable (data or the end of the stream), without waiting.
  bool _awaitingMessage(int socket);
  // Reads exactly size bytes. Throws DisconnectedException when the peer
  // closes, the connection fails, a stop is requested or no byte arrives for
  // the stall timeout.
  Buffer _receive(int socket, int size);
  // Writes all of buffer, with the same failures as _receive.
  void _send(int socket, const Buffer& buffer);

  // Writes one frame: the header for data.length(), then data.
  void _sendFrame(int socket, const Buffer& data);
  // Reads one frame and returns its payload (a buffer without a block for a
  // zero-length payload). Waits without limit for the first byte, then as
  // _receive; a header announcing more than kMaxFrameLength is refused with
  // DisconnectedException. On an endpoint that is not connected it returns
  // the empty buffer without reading.
  Buffer _receiveFrame(int socket);

  // Wakes every wait of the transfers and the endpoint's threads for good,
  // until _clearStop.
  void _requestStop();
  void _clearStop();
  int _stopDescriptor() const { return _stopEvent.fd(); }

  // poll, retried when interrupted, for at most timeout (kNoTimeLimit: no
  // limit). Returns the number of ready descriptors, 0 on timeout, or -1 on a
  // failure, which it reports only after kResourceBackOff so that no loop
  // retrying it spins.
  static int _poll(pollfd* fds, std::size_t count, std::chrono::milliseconds timeout);

  int mainSocket;
  std::atomic<bool> connected;
  int bufferSize;

 private:
  // Moves size bytes with io(offset, chunk), a send or recv call that does
  // not block, and waits for the socket to become ready for events between
  // calls that find it busy.
  template <typename Io>
  void _transfer(int socket, int size, short events, Io io);
  // Returns when socket is ready for events. Throws DisconnectedException on
  // a stop request, or when limit (kNoTimeLimit: none) has passed since
  // lastProgress.
  void _awaitProgress(int socket, short events, std::chrono::steady_clock::time_point lastProgress,
                      std::chrono::milliseconds limit);
  int _chunk(int remaining) const { return remaining < bufferSize ? remaining : bufferSize; }

  std::chrono::milliseconds _stallTimeout;
  WakeEvent _stopEvent;
};

}  // namespace networking
