#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Mailbox.hpp"
#include "PeerId.hpp"
#include "networking/Buffer.hpp"
#include "posix/Descriptor.hpp"
#include "posix/WakeEvent.hpp"

namespace networking {

// What a reactor reports to the endpoint that owns it, on the reactor's
// thread.
class PeerEvents {
 public:
  virtual std::uint32_t maxFrameLength() const = 0;
  // A message from a listed peer.
  virtual void received(Mailbox& peer, Buffer message) = 0;
  // A listed peer has gone; its descriptor is still open (its number not yet
  // free for another connection) and is closed right after.
  virtual void gone(Mailbox& peer) = 0;

 protected:
  ~PeerEvents() = default;
};

// One reactor thread of a server endpoint with its epoll set, its wake event and
// its stall timer. Its peers live on its thread alone (in its Loop); other
// threads hand it new connections (adopt) and tell it which peers have mail
// (post), and it wakes once for any number of them.
class Reactor {
 public:
  // incomingShare: bytes that the unfinished incoming frames of its peers may
  // hold together; past it the peer whose frame began first is dropped.
  Reactor(PeerEvents& events, int chunk, std::chrono::milliseconds stallTimeout,
          std::size_t incomingShare);
  // Stops and joins the thread; the peers' descriptors are closed.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  void start();
  // Joins the thread, which closes every peer's descriptor as it ends.
  void stop();

  // Any thread.
  void adopt(posix::Descriptor socket, std::shared_ptr<Mailbox> mailbox, bool listed);
  void post(const std::vector<PeerId>& peers);
  // Whether the calling thread is a reactor's.
  static bool onReactorThread();

 private:
  class Loop;
  struct Arrival {
    posix::Descriptor socket;
    std::shared_ptr<Mailbox> mailbox;
    bool listed;
  };
  // What the other threads handed in since the loop last looked.
  struct Inbox {
    std::vector<Arrival> arrivals;
    std::vector<PeerId> posted;
    bool empty() const { return arrivals.empty() && posted.empty(); }
  };
  void _run();
  Inbox _takeInbox();
  void _wakeWith(const std::function<void(Inbox&)>& add);

  PeerEvents& _events;
  const int _chunk;
  const std::chrono::milliseconds _stallTimeout;
  const std::size_t _incomingShare;
  posix::Descriptor _pollSet;
  posix::WakeEvent _wake;
  std::mutex _mutex;  // guards _inbox; held only to append or swap
  Inbox _inbox;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace networking
