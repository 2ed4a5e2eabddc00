#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "networking/Buffer.hpp"
#include "networking/FrameReader.hpp"
#include "networking/TCPAbstraction.hpp"
#include "networking/ViewerStats.hpp"

namespace networking {

// One accepted connection of a server endpoint: its socket (closed when the
// last holder lets go), its read state, its write queue and its figures.
//
// Threads: the write queue and the figures are shared between the threads
// that queue messages (any thread) and the endpoint's I/O thread, which alone
// reads the socket; _mutex guards them and is held only to change the queue
// or copy figures, never during a system call. One thread at a time writes:
// the holder of the write claim (_writing). A thread that queues onto an
// empty queue that nobody writes or is asked to write takes the claim and
// writes at once, without waking the I/O thread; the I/O thread takes it to
// flush. A side that finds it taken leaves the work to the holder, which looks
// at the queue again as it lets go. reader, listed, adopted, dropped and
// wantsWritable belong to the I/O thread once it has taken the connection on.
class Connection {
 public:
  Connection(posix::Descriptor socket, const sockaddr_in& peer);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return _socket.fd(); }

  // What the thread that queued a frame does next.
  enum class Next {
    Nothing,  // the frame is in the hands of a writer already
    Ask,      // ask the I/O thread to write
    Write,    // the caller holds the write claim: call writeAhead()
  };
  // Queues one frame. A replaceable frame (a broadcast) takes the place of
  // the replaceable frame that has not started, if any, which counts as
  // skipped; other frames are never skipped. Write only when mayWrite and
  // nothing else was queued, written or asked for; Nothing for a closed
  // connection, which queues nothing.
  Next queue(std::shared_ptr<const Buffer> payload, bool replaceable, bool mayWrite);
  // One gather write of the queue that does not wait, by the holder of the
  // claim, which it then lets go. Returns whether the I/O thread must be asked
  // to write what is left (or to look at the connection: it found the claim
  // taken, or the write failed).
  bool writeAhead();
  // When more than limit bytes are queued, waits until no more than half of
  // limit are, or the connection closes.
  void waitForRoom(std::size_t limit);

  enum class Flush { Drained, Blocked, Failed, Deferred };
  // Writes queued frames with gather writes until the queue is empty
  // (Drained), the socket takes no more or a turn's share is used (Blocked),
  // or the connection fails; Deferred when another thread holds the write
  // claim, which then asks again as it lets go. I/O thread only.
  Flush flush();
  // When the connection counts as stalled if the peer takes nothing more:
  // time_point::max() when nothing is queued.
  std::chrono::steady_clock::time_point stallDeadline(std::chrono::milliseconds timeout) const;
  // Discards the queue, wakes the waiters and ends the stream for the peer.
  // The descriptor stays open, so that its number is not reused, until the
  // last holder lets go.
  void close();

  ViewerStats stats() const;

  FrameReader reader;
  // Set before the I/O thread takes the connection on: false for one that the
  // connection callback refused, which is closed once its queue is written.
  bool listed = false;
  bool adopted = false;
  bool dropped = false;
  bool wantsWritable = false;

 private:
  struct Outgoing {
    std::shared_ptr<const Buffer> payload;
    unsigned char header[kFrameHeaderSize];
    bool replaceable;
    bool started;
    std::size_t size() const {
      return kFrameHeaderSize + static_cast<std::size_t>(payload->length());
    }
  };
  struct Batch;

  enum class Step { Wrote, Empty, Blocked, Failed };
  // One gather write by the holder of the claim; on Empty the claim is let go.
  Step _writeOnce();
  // Under _mutex: the caller that wrote ahead lets the claim go. Returns
  // whether the I/O thread must be asked to write.
  bool _release();
  void _gather(Batch& batch);
  void _advance(std::size_t written);

  posix::Descriptor _socket;
  mutable std::mutex _mutex;
  std::condition_variable _room;
  std::deque<Outgoing> _queue;
  std::size_t _headWritten = 0;
  bool _closed = false;
  bool _flushRequested = false;
  bool _writing = false;
  // The I/O thread found the claim taken: its holder asks it again.
  bool _deferred = false;
  int _waiters = 0;
  std::size_t _wakeAt = 0;
  std::chrono::steady_clock::time_point _lastProgress;
  ViewerStats _stats;
};

}  // namespace networking
