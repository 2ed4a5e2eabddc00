#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "PeerId.hpp"
#include "networking/Buffer.hpp"
#include "networking/FrameSlot.hpp"
#include "networking/TCPAbstraction.hpp"
#include "networking/ViewerStats.hpp"

namespace networking {

// One frame on its way out: the payload, shared and never changed, and its
// header.
struct OutgoingFrame {
  explicit OutgoingFrame(std::shared_ptr<const Buffer> frame, bool fromSlot);
  std::size_t size() const {
    return kFrameHeaderSize + static_cast<std::size_t>(payload->length());
  }
  std::shared_ptr<const Buffer> payload;
  unsigned char header[kFrameHeaderSize];
  bool fromSlot;  // a broadcast frame, counted in framesSent when written whole
};

// Where the endpoint's other threads meet one peer: the broadcast frame that
// waits (a latest-frame slot), the sendTo messages that are never skipped,
// the peer's figures and who it is. Any thread hands frames in; the peer's
// reactor thread collects them. The lock is held only to queue, swap or copy.
//
// The peer is idle when it found nothing to collect: the next frame handed
// in must then be announced to its reactor (offer and push say so); while
// it is busy it collects again by itself when its writes are done.
class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  Mailbox(int socket, const sockaddr_in& peer, std::size_t reactor);
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Any thread. Each returns the id to post to the peer's reactor when it
  // must be told, an id of generation 0 otherwise; a closed mailbox takes
  // nothing.
  PeerId offer(std::shared_ptr<const Buffer> frame);
  PeerId push(std::shared_ptr<const Buffer> message);
  // Waits until no more than limit / 2 bytes are queued, when more than limit
  // are, or until the mailbox closes.
  void waitForRoom(std::size_t limit);
  ViewerStats stats() const;
  // The socket's number when it was accepted, and the reactor serving it.
  int socket() const { return _socket; }
  std::size_t reactor() const { return _reactor; }
  // The peer's id, once its reactor has taken it on.
  PeerId id() const;

  // The peer's reactor thread.
  void adopted(PeerId id);
  // Moves the queued messages, then the waiting frame, to out; false, and
  // the peer is idle, when nothing waits.
  bool collect(std::deque<OutgoingFrame>& out);
  void wrote(std::size_t bytes);
  void completed() { _slot.completed(); }
  // Takes nothing from now on; what was queued is dropped.
  void close();

 private:
  const int _socket;
  const std::size_t _reactor;
  ViewerStats _identity;  // address, port, connectedSince: never changed
  mutable std::mutex _mutex;
  std::condition_variable _room;
  FrameSlot<Buffer> _slot;
  std::deque<std::shared_ptr<const Buffer>> _messages;
  PeerId _id;
  bool _idle = false;  // false until adopted: the reactor collects then
  bool _closed = false;
  std::atomic<int> _waiters{0};
};

}  // namespace networking
