#include "Reactor.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "Peer.hpp"

namespace networking {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Readiness reports taken from one wait.
constexpr int kEventsPerWait = 256;
constexpr std::uint32_t kReadable = EPOLLIN;
constexpr std::uint32_t kWritable = EPOLLOUT;

thread_local bool onReactor = false;

// How often blocked peers are asked for acknowledged bytes: often enough to
// drop a stalled one soon after the stall time.
milliseconds stallCheckInterval(milliseconds timeout) {
  return std::clamp(timeout / 16, milliseconds(1), milliseconds(250));
}

}  // namespace

// The reactor's thread and everything only it touches: the peer table, the
// epoll registrations, the stall timer. Made and destroyed on that thread.
class Reactor::Loop {
 public:
  explicit Loop(Reactor& reactor) : _reactor(reactor) {}
  ~Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void run() {
    epoll_event events[kEventsPerWait];
    while (!_reactor._stop) {
      const int ready = epoll_wait(_reactor._pollSet.fd(), events, kEventsPerWait, _waitMs());
      if (ready < 0 && errno != EINTR) {
        std::this_thread::sleep_for(kResourceBackOff);
      }
      for (int i = 0; i < ready && !_reactor._stop; ++i) {
        _handle(events[i]);
      }
      if (_nextStallCheck != steady_clock::time_point::max() &&
          steady_clock::now() >= _nextStallCheck) {
        _dropStalled();
      }
    }
  }

 private:
  struct Place {
    std::uint32_t generation = 1;
    std::unique_ptr<Peer> peer;
  };

  int _waitMs() const {
    if (_nextStallCheck == steady_clock::time_point::max()) {
      return -1;
    }
    const auto left = std::chrono::ceil<milliseconds>(_nextStallCheck - steady_clock::now());
    return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
  }

  Peer* _find(PeerId id) {
    if (id.index >= _places.size() || _places[id.index].generation != id.generation) {
      return nullptr;
    }
    return _places[id.index].peer.get();
  }

  void _handle(const epoll_event& event) {
    if (event.data.u64 == kWakeTag) {
      _reactor._wake.clear();
      Inbox inbox = _reactor._takeInbox();
      for (Arrival& arrival : inbox.arrivals) {
        _adopt(std::move(arrival));
      }
      for (const PeerId id : inbox.posted) {
        Peer* peer = _find(id);
        if (peer != nullptr && !peer->blocked()) {
          _flush(id, *peer);
        }
      }
      return;
    }
    const PeerId id = PeerId::fromTag(event.data.u64);
    if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
      if (Peer* peer = _find(id)) {
        _read(id, *peer);
      }
    }
    if ((event.events & EPOLLOUT) != 0) {
      if (Peer* peer = _find(id)) {
        _flush(id, *peer);
      }
    }
  }

  void _adopt(Arrival arrival) {
    std::uint32_t index = 0;
    if (_free.empty()) {
      index = static_cast<std::uint32_t>(_places.size());
      _places.emplace_back();
    } else {
      index = _free.back();
      _free.pop_back();
    }
    Place& place = _places[index];
    const PeerId id{index, place.generation};
    place.peer = std::make_unique<Peer>(std::move(arrival.socket), std::move(arrival.mailbox),
                                        arrival.listed);
    Peer& peer = *place.peer;
    peer.mailbox().adopted(id);
    epoll_event event{};
    // Nothing is read from a refused connection; its end still shows as a hang-up.
    event.events = peer.listed() ? kReadable : 0u;
    event.data.u64 = id.tag();
    if (epoll_ctl(_reactor._pollSet.fd(), EPOLL_CTL_ADD, peer.fd(), &event) != 0) {
      _drop(id);
      return;
    }
    _flush(id, peer);
  }

  void _flush(PeerId id, Peer& peer) {
    const steady_clock::time_point now = steady_clock::now();
    switch (peer.flush(now)) {
      case Peer::Flush::Idle:
        if (!peer.listed()) {
          _drop(id);  // a refused connection, once what was queued for it is written
          return;
        }
        _watch(id, peer, false);
        return;
      case Peer::Flush::Blocked:
        _watch(id, peer, true);
        _scheduleStallCheck(now);
        return;
      case Peer::Flush::Failed:
        _drop(id);
        return;
    }
  }

  void _watch(PeerId id, Peer& peer, bool writable) {
    if (peer.watchesWritable == writable) {
      return;
    }
    epoll_event event{};
    event.events = (peer.listed() ? kReadable : 0u) | (writable ? kWritable : 0u);
    event.data.u64 = id.tag();
    if (epoll_ctl(_reactor._pollSet.fd(), EPOLL_CTL_MOD, peer.fd(), &event) != 0) {
      _drop(id);
      return;
    }
    peer.watchesWritable = writable;
  }

  void _read(PeerId id, Peer& peer) {
    if (!peer.listed()) {
      _drop(id);  // a hang-up or failure of a refused connection
      return;
    }
    FrameReader::Outcome outcome = FrameReader::Outcome::Failed;
    const steady_clock::time_point now = steady_clock::now();
    const std::size_t heldBefore = peer.reader().heldBytes();
    try {
      outcome = peer.read(_reactor._events.maxFrameLength(), _reactor._chunk, now);
    } catch (const std::bad_alloc&) {
    }
    _held = _held - heldBefore + peer.reader().heldBytes();
    if (peer.reader().midFrame()) {
      _scheduleStallCheck(now);
    }
    while (peer.reader().hasFrame()) {
      _reactor._events.received(peer.mailbox(), peer.reader().takeFrame());
      if (_find(id) == nullptr) {
        return;
      }
    }
    if (outcome != FrameReader::Outcome::Progress && outcome != FrameReader::Outcome::WouldBlock) {
      _drop(id);
    }
    _keepWithinIncomingShare();
  }

  // Drops the peers whose unfinished frames began first until the frames of
  // the rest fit the reactor's share.
  void _keepWithinIncomingShare() {
    while (_held > _reactor._incomingShare) {
      std::uint32_t oldest = 0;
      Peer* oldestPeer = nullptr;
      for (std::uint32_t index = 0; index < _places.size(); ++index) {
        Peer* peer = _places[index].peer.get();
        if (peer != nullptr && peer->reader().heldBytes() > 0 &&
            (oldestPeer == nullptr || peer->frameStarted() < oldestPeer->frameStarted())) {
          oldest = index;
          oldestPeer = peer;
        }
      }
      if (oldestPeer == nullptr) {
        return;
      }
      _drop(PeerId{oldest, _places[oldest].generation});
    }
  }

  void _scheduleStallCheck(steady_clock::time_point now) {
    if (_nextStallCheck == steady_clock::time_point::max()) {
      _nextStallCheck = now + stallCheckInterval(_reactor._stallTimeout);
    }
  }

  void _dropStalled() {
    const steady_clock::time_point now = steady_clock::now();
    const milliseconds timeout = _reactor._stallTimeout;
    bool anyWaiting = false;
    for (std::uint32_t index = 0; index < _places.size(); ++index) {
      Peer* peer = _places[index].peer.get();
      if (peer == nullptr) {
        continue;
      }
      // Output that the peer takes nothing of, or a frame from it that
      // stopped coming: either way the connection is stalled.
      const bool writeStalled = peer->blocked() && peer->stalled(now, timeout);
      if (writeStalled || peer->readStalled(now, timeout)) {
        _drop(PeerId{index, _places[index].generation});
      } else {
        anyWaiting = anyWaiting || peer->blocked() || peer->reader().midFrame();
      }
    }
    _nextStallCheck =
        anyWaiting ? now + stallCheckInterval(timeout) : steady_clock::time_point::max();
  }

  // The peer ends: it leaves the epoll set, the endpoint hears of it while its
  // descriptor is still open, then the descriptor closes.
  void _drop(PeerId id) {
    Place& place = _places[id.index];
    std::unique_ptr<Peer> peer = std::move(place.peer);
    ++place.generation;
    if (place.generation == 0) {
      place.generation = 1;
    }
    _free.push_back(id.index);
    _held -= peer->reader().heldBytes();
    peer->mailbox().close();
    epoll_ctl(_reactor._pollSet.fd(), EPOLL_CTL_DEL, peer->fd(), nullptr);
    shutdown(peer->fd(), SHUT_RDWR);
    if (peer->listed()) {
      _reactor._events.gone(peer->mailbox());
    }
  }

  Reactor& _reactor;
  std::vector<Place> _places;
  std::vector<std::uint32_t> _free;
  steady_clock::time_point _nextStallCheck = steady_clock::time_point::max();
  std::size_t _held = 0;  // bytes of the peers' unfinished incoming frames
};

Reactor::Reactor(PeerEvents& events, int chunk, milliseconds stallTimeout,
                 std::size_t incomingShare)
    : _events(events),
      _chunk(chunk),
      _stallTimeout(stallTimeout),
      _incomingShare(incomingShare),
      _pollSet(epoll_create1(EPOLL_CLOEXEC)) {
  epoll_event event{};
  event.events = kReadable;
  event.data.u64 = kWakeTag;
  if (_pollSet.fd() < 0 || epoll_ctl(_pollSet.fd(), EPOLL_CTL_ADD, _wake.fd(), &event) != 0) {
    std::perror("epoll");
    std::exit(1);
  }
}

Reactor::~Reactor() {
  stop();
}

void Reactor::start() {
  _stop = false;
  _thread = std::thread(&Reactor::_run, this);
}

void Reactor::stop() {
  _stop = true;
  _wake.notify();
  if (_thread.joinable()) {
    _thread.join();
  }
}

void Reactor::_run() {
  onReactor = true;
  {
    Loop loop(*this);
    loop.run();
  }
  // Connections handed in after the loop ended are closed with it.
  for (Arrival& arrival : _takeInbox().arrivals) {
    arrival.mailbox->close();
  }
  onReactor = false;
}

bool Reactor::onReactorThread() {
  return onReactor;
}

void Reactor::adopt(posix::Descriptor socket, std::shared_ptr<Mailbox> mailbox, bool listed) {
  _wakeWith([&](Inbox& inbox) {
    inbox.arrivals.push_back(Arrival{std::move(socket), std::move(mailbox), listed});
  });
}

void Reactor::post(const std::vector<PeerId>& peers) {
  if (peers.empty()) {
    return;
  }
  _wakeWith(
      [&](Inbox& inbox) { inbox.posted.insert(inbox.posted.end(), peers.begin(), peers.end()); });
}

void Reactor::_wakeWith(const std::function<void(Inbox&)>& add) {
  bool wasEmpty = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    wasEmpty = _inbox.empty();
    add(_inbox);
  }
  // An inbox that was not empty has a wake on its way that the loop has not
  // answered yet: it takes these with the others.
  if (wasEmpty) {
    _wake.notify();
  }
}

Reactor::Inbox Reactor::_takeInbox() {
  Inbox taken;
  std::lock_guard<std::mutex> lock(_mutex);
  std::swap(taken, _inbox);
  return taken;
}

}  // namespace networking
