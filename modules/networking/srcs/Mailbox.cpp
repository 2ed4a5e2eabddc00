/*
 * Passes outgoing frames from any thread to the reactor thread that writes them. offer and push
 * queue under the lock and return the peer's id just when its reactor must be told; collect
 * empties both queues and decides whether the peer is idle again. The slot's byte count ties the
 * two sides together: queueing raises it, wrote and close lower it, and waitForRoom sleeps on it.
 */
#include "Mailbox.hpp"

#include <arpa/inet.h>

#include <utility>

namespace networking {

namespace {

std::string dottedAddress(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::size_t frameSize(const Buffer& payload) {
  return kFrameHeaderSize + static_cast<std::size_t>(payload.length());
}

}  // namespace

OutgoingFrame::OutgoingFrame(std::shared_ptr<const Buffer> frame, bool slot)
    : payload(std::move(frame)), header{}, fromSlot(slot) {
  writeFrameHeader(static_cast<std::uint32_t>(payload->length()), header);
}

Mailbox::Mailbox(int socket, const sockaddr_in& peer, std::size_t reactor)
    : _socket(socket), _reactor(reactor) {
  _identity.address = dottedAddress(peer.sin_addr);
  _identity.port = ntohs(peer.sin_port);
  _identity.connectedSince = std::chrono::system_clock::now();
}

PeerId Mailbox::offer(std::shared_ptr<const Buffer> frame) {
  const std::size_t size = frameSize(*frame);
  // Declared before the lock, so it is destroyed after the unlock and a displaced payload is not
  // freed while other threads wait.
  std::shared_ptr<const Buffer> replaced;
  std::lock_guard<std::mutex> lock(_mutex);
  if (_closed) {
    return PeerId{};
  }
  replaced = _slot.offer(std::move(frame), size);
  // Only the first hand-in after an idle collect gets the real id; later ones get generation 0, as
  // that wake already covers them.
  return std::exchange(_idle, false) ? _id : PeerId{};
}

PeerId Mailbox::push(std::shared_ptr<const Buffer> message) {
  const std::size_t size = frameSize(*message);
  std::lock_guard<std::mutex> lock(_mutex);
  if (_closed) {
    return PeerId{};
  }
  _slot.queued(size);
  _messages.push_back(std::move(message));
  return std::exchange(_idle, false) ? _id : PeerId{};
}

void Mailbox::waitForRoom(std::size_t limit) {
  if (_slot.bytesQueued() <= limit) {
    return;
  }
  // Resumes once half the limit is free, so that a sender and the reactor do
  // not take turns message by message.
  std::unique_lock<std::mutex> lock(_mutex);
  // Raised before the byte count is tested, whereas wrote lowers the count before it reads
  // _waiters; reversing either order could leave a sender asleep.
  ++_waiters;
  _room.wait(lock, [&] { return _closed || _slot.bytesQueued() <= limit / 2; });
  --_waiters;
}

ViewerStats Mailbox::stats() const {
  ViewerStats stats = _identity;
  _slot.fill(stats);
  return stats;
}

PeerId Mailbox::id() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _id;
}

void Mailbox::adopted(PeerId id) {
  std::lock_guard<std::mutex> lock(_mutex);
  _id = id;
}

bool Mailbox::collect(std::deque<OutgoingFrame>& out) {
  std::deque<std::shared_ptr<const Buffer>> messages;
  std::shared_ptr<const Buffer> frame;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    messages.swap(_messages);
    frame = _slot.take();
    // Set under the same lock as the swap: a frame is either taken here or finds _idle true and is
    // announced.
    _idle = messages.empty() && frame == nullptr;
  }
  for (std::shared_ptr<const Buffer>& message : messages) {
    out.emplace_back(std::move(message), false);
  }
  if (frame != nullptr) {
    out.emplace_back(std::move(frame), true);
  }
  return !out.empty();
}

void Mailbox::wrote(std::size_t bytes) {
  _slot.wrote(bytes);
  if (_waiters > 0) {
    // A waiter holds this lock from its test until it sleeps, so the notify cannot fall between
    // the two.
    std::lock_guard<std::mutex> lock(_mutex);
    _room.notify_all();
  }
}

void Mailbox::close() {
  std::deque<std::shared_ptr<const Buffer>> messages;
  std::shared_ptr<const Buffer> frame;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _closed = true;
    messages.swap(_messages);
    frame = _slot.take();
    // Clears the whole count, since bytes already collected will never reach wrote once the peer
    // has gone.
    _slot.discarded(_slot.bytesQueued());
  }
  _room.notify_all();
}

}  // namespace networking
