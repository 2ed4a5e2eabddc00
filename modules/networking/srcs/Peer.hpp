#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "Mailbox.hpp"
#include "networking/FrameReader.hpp"
#include "posix/Descriptor.hpp"

namespace networking {

// One accepted connection as its reactor serves it: the descriptor, the read
// state, the frames being written and the stall clock. Only the reactor's
// thread holds a Peer; other threads reach it through its Mailbox.
class Peer {
 public:
  Peer(posix::Descriptor socket, std::shared_ptr<Mailbox> mailbox, bool listed);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  int fd() const { return _socket.fd(); }
  Mailbox& mailbox() const { return *_mailbox; }
  // False for a connection that the connection callback refused: nothing is
  // read from it, and it is closed once what was queued for it is written.
  bool listed() const { return _listed; }

  enum class Flush {
    Idle,     // everything handed in is written
    Blocked,  // the socket takes no more for now (or this turn's share is used)
    Failed,
  };
  // Writes what was collected, collecting more from the mailbox as it drains.
  Flush flush(std::chrono::steady_clock::time_point now);
  // Whether the peer waits for its socket to take more.
  bool blocked() const { return !_outgoing.empty(); }
  // Whether the peer took no byte (by bytes acknowledged) for timeout while
  // output waited.
  bool stalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout);

  // Reads what the socket has; notes when the frame under way started and
  // when it last grew.
  FrameReader::Outcome read(std::uint32_t maxLength, int chunk,
                            std::chrono::steady_clock::time_point now);
  FrameReader& reader() { return _reader; }
  // When the first byte of the frame under way arrived (only while midFrame).
  std::chrono::steady_clock::time_point frameStarted() const { return _frameStarted; }
  // Whether a frame under way got no byte for timeout.
  bool readStalled(std::chrono::steady_clock::time_point now,
                   std::chrono::milliseconds timeout) const {
    return _reader.midFrame() && now - _lastRead >= timeout;
  }

  // Whether the reactor watches the socket for writability.
  bool watchesWritable = false;

 private:
  struct Batch;
  void _gather(Batch& batch) const;
  void _advance(std::size_t written);
  // Bytes the peer has acknowledged since the connection started.
  std::uint64_t _acknowledged() const;

  posix::Descriptor _socket;
  std::shared_ptr<Mailbox> _mailbox;
  const bool _listed;
  FrameReader _reader;
  std::deque<OutgoingFrame> _outgoing;
  std::size_t _headWritten = 0;
  std::uint64_t _accepted = 0;  // bytes the socket took
  std::uint64_t _lastAcknowledged = 0;
  bool _acknowledgedKnown = false;
  std::chrono::steady_clock::time_point _lastProgress;
  std::chrono::steady_clock::time_point _frameStarted;
  std::chrono::steady_clock::time_point _lastRead;
};

}  // namespace networking
