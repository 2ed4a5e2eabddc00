#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "networking/Buffer.hpp"
#include "networking/Exception.hpp"
#include "posix/WakeEvent.hpp"

namespace networking {

// Size of the frame header: '!', 'i', then the payload length as an unsigned
// 32-bit big-endian number.
inline constexpr int kFrameHeaderSize = 6;
// Default longest payload of a frame, in either direction. Frames carry JPEG
// images of a few hundred kilobytes; a longer announcement breaks the protocol
// and is rejected before anything of its size is allocated.
inline constexpr std::uint32_t kMaxFrameLength = 32u * 1024u * 1024u;
// How long a connection of a server endpoint may have output waiting without
// the peer taking a byte before it is dropped.
inline constexpr std::chrono::milliseconds kStallTimeout{3000};
// A wait without time limit.
inline constexpr std::chrono::milliseconds kNoTimeLimit{-1};
// Pause after a failure caused by exhausted resources (descriptors, memory),
// so that a loop retrying it does not spin.
inline constexpr std::chrono::milliseconds kResourceBackOff{100};

// The six header bytes of a frame whose payload has length bytes.
void writeFrameHeader(std::uint32_t length, unsigned char (&header)[kFrameHeaderSize]);

// Common base of the endpoints: the endpoint's socket, its ready flag, the
// chunk size, the frame length limit, and the blocking frame write that both
// endpoints use on the caller's thread.
class TCPAbstraction {
 public:
  // bufSize (positive) no longer limits any transfer: it is the read-ahead of
  // the frame readers. A frame part shorter than bufSize is read through a
  // block of bufSize bytes, so that several small frames come in one call;
  // longer parts are read straight into the message's buffer. Nothing on the
  // wire depends on it.
  explicit TCPAbstraction(int bufSize, std::chrono::milliseconds stallTimeout = kNoTimeLimit);
  // Closes mainSocket if it is open.
  ~TCPAbstraction();
  TCPAbstraction(const TCPAbstraction&) = delete;
  TCPAbstraction& operator=(const TCPAbstraction&) = delete;

  // The longest payload that this endpoint sends or accepts; kMaxFrameLength
  // unless set. May be changed at any time; it applies to the frames that
  // start afterwards.
  void setMaxFrameLength(std::uint32_t length) { _maxFrameLength = length; }
  std::uint32_t maxFrameLength() const { return _maxFrameLength; }

 protected:
  // Whether socket is readable (data or the end of the stream), without waiting.
  bool _awaitingMessage(int socket);
  // Writes one frame, the header and data in gather writes as large as the
  // socket takes. Throws FrameTooLongError before writing anything for a
  // payload over the limit, and DisconnectedException when the connection
  // fails, a stop is requested or the socket takes no byte for the stall
  // timeout. Does nothing on an endpoint that is not connected.
  void _sendFrame(int socket, const Buffer& data);
  // Throws FrameTooLongError when length is over the limit.
  void _checkFrameLength(std::size_t length) const;

  // Wakes every wait of the endpoint's threads for good, until _clearStop.
  void _requestStop();
  void _clearStop();
  int _stopDescriptor() const { return _stopEvent.fd(); }
  void _closeMainSocket();

  // Waits until socket is ready for events or until deadline (a time_point::max()
  // deadline: no limit). Returns false on timeout; throws DisconnectedException
  // on a stop request.
  bool _awaitReady(int socket, short events, std::chrono::steady_clock::time_point deadline);

  // poll, retried when interrupted, for at most timeout (kNoTimeLimit: no
  // limit). Returns the number of ready descriptors, 0 on timeout, or -1 on a
  // failure, which it reports only after kResourceBackOff so that no loop
  // retrying it spins.
  static int _poll(pollfd* fds, std::size_t count, std::chrono::milliseconds timeout);

  int mainSocket;
  std::atomic<bool> connected;
  int bufferSize;
  std::chrono::milliseconds _stallTimeout;

 private:
  std::atomic<std::uint32_t> _maxFrameLength;
  posix::WakeEvent _stopEvent;
};

}  // namespace networking
