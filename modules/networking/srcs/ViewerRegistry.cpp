/*
 * Keeps the connections in two views under one mutex: a map by socket number, and a list that is
 * replaced whole on every change, so that holders of an older one can go on walking it. A
 * connection passes through admit, then list if it was accepted, and finally gone, which unlists
 * it but leaves its map entry. Callbacks run without the lock, inside a CallbackScope that find
 * consults first.
 */
#include "ViewerRegistry.hpp"

#include <algorithm>
#include <utility>

namespace networking {

namespace {

// The connection whose callback runs on this thread, if any.
thread_local Mailbox* calledFor = nullptr;

// Restores the previous mark rather than null, so scopes can nest, and does so even when the
// callback throws.
class CallbackScope {
 public:
  explicit CallbackScope(Mailbox& peer) : _outer(std::exchange(calledFor, &peer)) {}
  ~CallbackScope() { calledFor = _outer; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  Mailbox* _outer;
};

}  // namespace

void ViewerRegistry::admit(const std::shared_ptr<Mailbox>& mailbox) {
  // Declared before the lock, hence destroyed after it is released: a mailbox that dies here does
  // so outside the lock. The other methods order their locals the same way.
  std::shared_ptr<Mailbox> replaced;
  std::lock_guard<std::mutex> lock(_mutex);
  replaced = std::exchange(_bySocket[mailbox->socket()], mailbox);
}

void ViewerRegistry::list(const std::shared_ptr<Mailbox>& mailbox) {
  std::shared_ptr<const MailboxList> replaced;
  std::lock_guard<std::mutex> lock(_mutex);
  auto listed = std::make_shared<MailboxList>(*_listed);
  listed->push_back(mailbox);
  replaced = std::exchange(_listed, std::move(listed));
}

std::shared_ptr<Mailbox> ViewerRegistry::find(int socket) const {
  // If socket 7 has closed and been accepted anew, a callback still running for the old connection
  // gets its own mailbox for 7, not the new one.
  if (calledFor != nullptr && calledFor->socket() == socket) {
    return calledFor->shared_from_this();
  }
  std::lock_guard<std::mutex> lock(_mutex);
  const auto found = _bySocket.find(socket);
  return found == _bySocket.end() ? nullptr : found->second;
}

std::shared_ptr<const ViewerRegistry::MailboxList> ViewerRegistry::listed() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _listed;
}

// The first callback wins until clear; a later one is dropped and false returned.
bool ViewerRegistry::receiveWith(recvCallback callback) {
  auto held = std::make_shared<const recvCallback>(std::move(callback));
  std::lock_guard<std::mutex> lock(_mutex);
  if (_receive != nullptr) {
    return false;
  }
  _receive = std::move(held);
  return true;
}

void ViewerRegistry::clear() {
  std::unordered_map<int, std::shared_ptr<Mailbox>> bySocket;
  // Starts as an empty list, not null, so that after the swap _listed can still be dereferenced.
  std::shared_ptr<const MailboxList> listed = std::make_shared<const MailboxList>();
  std::shared_ptr<const recvCallback> receive;
  std::lock_guard<std::mutex> lock(_mutex);
  bySocket.swap(_bySocket);
  listed.swap(_listed);
  receive.swap(_receive);
}

void ViewerRegistry::callFor(const std::shared_ptr<Mailbox>& mailbox,
                             const std::function<void()>& accepted) {
  const CallbackScope scope(*mailbox);
  accepted();
}

void ViewerRegistry::received(Mailbox& peer, Buffer message) {
  _call(peer, std::move(message));
}

void ViewerRegistry::gone(Mailbox& peer) {
  {
    std::shared_ptr<const MailboxList> replaced;
    std::lock_guard<std::mutex> lock(_mutex);
    auto listed = std::make_shared<MailboxList>();
    listed->reserve(_listed->size());
    std::copy_if(_listed->begin(), _listed->end(), std::back_inserter(*listed),
                 [&](const std::shared_ptr<Mailbox>& entry) { return entry.get() != &peer; });
    replaced = std::exchange(_listed, std::move(listed));
  }
  // An empty Buffer tells the callback that the connection has ended. The block above has released
  // the lock, which _call takes again.
  _call(peer, Buffer(nullptr, 0));
}

void ViewerRegistry::_call(Mailbox& peer, Buffer message) {
  std::shared_ptr<const recvCallback> receive;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Copied so that the callback runs unlocked and may call back into the registry, and so that
    // it stays alive if clear runs meanwhile. With none set, the message is dropped.
    receive = _receive;
  }
  if (receive != nullptr) {
    const CallbackScope scope(peer);
    (*receive)(ClientData{peer.socket(), 0, true}, std::move(message));
  }
}

}  // namespace networking
