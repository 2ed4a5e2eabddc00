#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Mailbox.hpp"
#include "Reactor.hpp"
#include "networking/TCPServer.hpp"

namespace networking {

// The server endpoint's connections as the callers' threads see them: by
// socket number, the listed ones in order, and the receive callback. A
// number keeps naming the mailbox of the connection accepted with it, closed
// once that connection has gone, until a newer connection is accepted with
// it; a callback names its own connection whatever the number names by then.
// The lock is held only to copy or swap.
class ViewerRegistry final : public PeerEvents {
 public:
  using MailboxList = std::vector<std::shared_ptr<Mailbox>>;

  explicit ViewerRegistry(const TCPAbstraction& endpoint) : _endpoint(endpoint) {}

  // A connection accepted with mailbox->socket().
  void admit(const std::shared_ptr<Mailbox>& mailbox);
  void list(const std::shared_ptr<Mailbox>& mailbox);
  // The mailbox that socket names for the calling thread; null for a socket
  // never accepted.
  std::shared_ptr<Mailbox> find(int socket) const;
  std::shared_ptr<const MailboxList> listed() const;
  // Sets the receive callback unless one is set; whether it was set.
  bool receiveWith(recvCallback callback);
  // Forgets every connection and the callback.
  void clear();

  // Runs accepted with its socket naming mailbox on this thread.
  void callFor(const std::shared_ptr<Mailbox>& mailbox, const std::function<void()>& accepted);

  // The longest frame a peer may send: the endpoint's frame length limit, or
  // less when set.
  std::uint32_t maxFrameLength() const override {
    return std::min(_endpoint.maxFrameLength(), _maxIncoming.load());
  }
  void setMaxIncomingFrameLength(std::uint32_t length) { _maxIncoming = length; }
  void received(Mailbox& peer, Buffer message) override;
  void gone(Mailbox& peer) override;

 private:
  void _call(Mailbox& peer, Buffer message);

  const TCPAbstraction& _endpoint;
  std::atomic<std::uint32_t> _maxIncoming{std::numeric_limits<std::uint32_t>::max()};
  mutable std::mutex _mutex;
  std::unordered_map<int, std::shared_ptr<Mailbox>> _bySocket;
  std::shared_ptr<const MailboxList> _listed = std::make_shared<const MailboxList>();
  std::shared_ptr<const recvCallback> _receive;
};

}  // namespace networking
