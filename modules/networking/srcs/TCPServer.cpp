/*
 * Accepts connections and spreads them over a fixed set of reactors. An accepted connection gets a
 * Mailbox, which the registry files under its socket number and which one reactor serves. Senders
 * put data into the mailbox and post its id to that reactor when the mailbox asks for it, while
 * incoming messages reach the callback through the registry. The reactors exist only between
 * initialize and _stop, and a connection admitted outside that time is closed.
 */
#include "networking/TCPServer.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <utility>

#include "Listener.hpp"
#include "Mailbox.hpp"
#include "Reactor.hpp"
#include "ViewerRegistry.hpp"
#include "networking/FrameReader.hpp"

namespace networking {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Raises the soft limit on open descriptors to the hard limit, since every connection holds one. A
// failure is ignored and leaves the old limit in force.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int defaultReactorCount() {
  const auto cores = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1.
  return std::clamp(cores, 1, kDefaultReactors);
}

}  // namespace

TCPServerAbstraction::TCPServerAbstraction(int bufSize)
    : TCPAbstraction(bufSize, kStallTimeout),
      _reactorCount(defaultReactorCount()),
      _registry(std::make_unique<ViewerRegistry>(static_cast<const TCPAbstraction&>(*this))),
      _listener(std::make_unique<Listener>()) {}

TCPServerAbstraction::~TCPServerAbstraction() {
  _stop();
}

// Takes effect at the next initialize. The minimum of 1 also keeps the budget division there from
// dividing by zero.
void TCPServerAbstraction::setReactorCount(int count) {
  _reactorCount = std::max(count, 1);
}

void TCPServerAbstraction::setStallTimeout(milliseconds timeout) {
  _stallTimeout = timeout;
}

void TCPServerAbstraction::setMaxIncomingFrameLength(std::uint32_t length) {
  _registry->setMaxIncomingFrameLength(length);
}

void TCPServerAbstraction::setIncomingBudget(std::size_t bytes) {
  _incomingBudget = bytes;
}

// Zero means no limit. The value is read at each admission, so a lower one refuses newcomers but
// drops nobody.
void TCPServerAbstraction::setMaxClients(std::size_t count) {
  _maxClients = count;
}

void TCPServerAbstraction::initialize(const std::string& interface, int port) {
  if (connected) {
    return;
  }
  raiseDescriptorLimit();
  _listener->open(interface, port);
  _clearStop();
  for (int i = 0; i < _reactorCount; ++i) {
    // The incoming budget is for the whole server and is split evenly: 1000 bytes over 4 reactors
    // gives each 250, and a remainder is dropped.
    _reactors.push_back(
        std::make_unique<Reactor>(*_registry, bufferSize, _stallTimeout,
                                  _incomingBudget / static_cast<std::size_t>(_reactorCount)));
  }
  connected = true;
  for (const std::unique_ptr<Reactor>& reactor : _reactors) {
    reactor->start();
  }
}

void TCPServerAbstraction::finalize() {
  if (!connected) {
    return;
  }
  std::cout << "before join" << std::endl;
  _stop();
  std::cout << "after join" << std::endl;
}

// Also run by the destructor, without finalize. The listener closes first, then every reactor is
// stopped before any is destroyed. The registry, which the reactors refer to, is emptied last;
// that forgets the receive callback too, so passiveReceive must be called again after a new
// initialize.
void TCPServerAbstraction::_stop() {
  _requestStop();
  _listener->close();
  for (const std::unique_ptr<Reactor>& reactor : _reactors) {
    reactor->stop();
  }
  _reactors.clear();
  _registry->clear();
  connected = false;
}

void TCPServerAbstraction::listenToClients(cnxCallback cb) {
  _listener->start([this, cb = std::move(cb)](posix::Descriptor socket, const sockaddr_in& peer) {
    _admit(std::move(socket), peer, cb);
  });
}

void TCPServerAbstraction::waitForClient(cnxCallback cb) {
  _listener->acceptOne([&](posix::Descriptor socket, const sockaddr_in& peer) {
    _admit(std::move(socket), peer, cb);
  });
}

void TCPServerAbstraction::_admit(posix::Descriptor socket, const sockaddr_in& peer,
                                  const cnxCallback& cb) {
  if (_reactors.empty()) {
    return;  // not initialised: the connection is closed
  }
  const std::size_t most = _maxClients;
  // Counts listed connections only, so one whose cb is still running is not included. With a limit
  // of 2 and two listed, the third is refused.
  if (most != 0 && static_cast<std::size_t>(clients()) >= most) {
    ++_refused;  // closed at once, leaving its descriptor to those who need one
    return;
  }
  // Round robin: with 3 reactors, successive connections go to 0, 1, 2, 0. Refused ones above do
  // not advance the counter.
  const std::size_t reactor = _nextReactor++ % _reactors.size();
  const int fd = socket.fd();
  const auto mailbox = std::make_shared<Mailbox>(fd, peer, reactor);
  // Filed before cb runs, so other threads can already find the connection by number. It replaces
  // the mailbox of an earlier connection that had the same number.
  _registry->admit(mailbox);
  // Listed only once cb has returned: what cb sends (the greeting) is queued
  // ahead of every broadcast. A refused connection is still handed to its
  // reactor, which writes what cb queued and then closes it.
  bool keep = false;
  _registry->callFor(mailbox, [&] { keep = cb(ClientData{fd, 0, true}); });
  if (keep) {
    _registry->list(mailbox);
  }
  _reactors[reactor]->adopt(std::move(socket), mailbox, keep);
}

void TCPServerAbstraction::passiveReceive(recvCallback cb) {
  _registry->receiveWith(std::move(cb));
}

void TCPServerAbstraction::sendTo(int client, const Buffer& data) {
  _checkFrameLength(static_cast<std::size_t>(data.length()));
  const std::shared_ptr<Mailbox> mailbox = _registry->find(client);
  if (mailbox == nullptr) {
    // A number the registry does not know is written to directly, and a lost peer is ignored.
    try {
      _sendFrame(client, data);
    } catch (const DisconnectedException&) {
    }
    return;
  }
  // A reactor thread must not wait here: it could be the one that has to empty this very mailbox.
  if (!Reactor::onReactorThread()) {
    mailbox->waitForRoom(kSendQueueLimit);
  }
  const PeerId id = mailbox->push(std::make_shared<const Buffer>(data));
  // A zero generation means the reactor needs no wake-up for this message.
  if (id.generation != 0) {
    _reactors[mailbox->reactor()]->post({id});
  }
}

void TCPServerAbstraction::broadcast(const Buffer& data) {
  _checkFrameLength(static_cast<std::size_t>(data.length()));
  // Copies the data once; all the mailboxes then share that one buffer.
  broadcast(std::make_shared<const Buffer>(data));
}

// Unlike sendTo, this never waits for room in a mailbox. A null payload is sent as an empty frame.
void TCPServerAbstraction::broadcast(std::shared_ptr<const Buffer> payload) {
  if (payload == nullptr) {
    payload = std::make_shared<const Buffer>(nullptr, 0);
  }
  _checkFrameLength(static_cast<std::size_t>(payload->length()));
  // A snapshot, walked without the registry's lock; a connection listed from now on misses this
  // payload.
  const std::shared_ptr<const ViewerRegistry::MailboxList> listed = _registry->listed();
  // The peers that were idle, by reactor: each reactor is woken once for all.
  std::vector<std::vector<PeerId>> idle(_reactors.size());
  for (const std::shared_ptr<Mailbox>& mailbox : *listed) {
    const PeerId id = mailbox->offer(payload);
    if (id.generation != 0) {
      idle[mailbox->reactor()].push_back(id);
    }
  }
  for (std::size_t reactor = 0; reactor < idle.size(); ++reactor) {
    _reactors[reactor]->post(idle[reactor]);
  }
}

// Reads directly only from sockets the registry does not know, as the others are read by their
// reactors. An empty Buffer stands for every failure, including a stall.
Buffer TCPServerAbstraction::receiveFrom(int client) {
  if (!connected || _registry->find(client) != nullptr) {
    return Buffer(nullptr, 0);
  }
  FrameReader reader;
  try {
    steady_clock::time_point lastProgress = steady_clock::now();
    while (!reader.hasFrame()) {
      // Waiting for a frame to begin has no limit; once one has begun, the limit runs from the
      // last progress. With a timeout of 5 s, a peer that sends some bytes every 4 s is never cut
      // off.
      const steady_clock::time_point deadline =
          reader.midFrame() ? lastProgress + _stallTimeout : steady_clock::time_point::max();
      if (!_awaitReady(client, POLLIN, deadline)) {
        return Buffer(nullptr, 0);
      }
      switch (reader.readFrom(client, maxFrameLength(), bufferSize, false)) {
        case FrameReader::Outcome::Progress:
          lastProgress = steady_clock::now();
          break;
        case FrameReader::Outcome::WouldBlock:
          break;
        default:
          return Buffer(nullptr, 0);
      }
    }
  } catch (const DisconnectedException&) {
    return Buffer(nullptr, 0);
  }
  return reader.takeFrame();
}

int TCPServerAbstraction::clients() const {
  return static_cast<int>(_registry->listed()->size());
}

// Each mailbox is asked in turn, so the figures do not all belong to one instant.
std::vector<ViewerStats> TCPServerAbstraction::viewerStats() const {
  const std::shared_ptr<const ViewerRegistry::MailboxList> listed = _registry->listed();
  std::vector<ViewerStats> stats;
  stats.reserve(listed->size());
  for (const std::shared_ptr<Mailbox>& mailbox : *listed) {
    stats.push_back(mailbox->stats());
  }
  return stats;
}

}  // namespace networking
