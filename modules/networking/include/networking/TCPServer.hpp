#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "networking/Buffer.hpp"
#include "networking/TCPAbstraction.hpp"
#include "networking/ViewerStats.hpp"
#include "posix/Descriptor.hpp"

namespace networking {

// One client: its socket (sock), a value that is always 0 (info), and whether
// it is still connected (cnx, always true in what the callbacks receive).
using ClientData = std::tuple<int, int, bool>;
// Offered each accepted connection, on the accept thread, before it is
// listed; true keeps it, false closes it.
using cnxCallback = std::function<bool(ClientData)>;
// Called on the client's reactor thread for each message read from a listed
// client, and once with an empty buffer (no block) for a client that has gone.
using recvCallback = std::function<void(ClientData, Buffer)>;

// Backlog of the listening socket: the system's largest.
inline constexpr int kListenBacklog = SOMAXCONN;
// Bytes that sendTo lets wait for one connection: a sendTo that finds more
// queued waits (off the reactor threads) until the peer has taken half of
// them, or the connection is dropped.
inline constexpr std::size_t kSendQueueLimit = 8u * 1024u * 1024u;
// Bytes that may wait unsent in the kernel for one connection
// (TCP_NOTSENT_LOWAT): a socket reports writable, and takes more, only when
// less than this is unsent, so the next broadcast frame is chosen when the
// one before has nearly left and a slow reader gets a recent frame.
inline constexpr int kUnsentLimit = 64 * 1024;
// Most reactor threads an endpoint starts by default (fewer on fewer cores).
inline constexpr int kDefaultReactors = 4;
// Bytes that the unfinished incoming frames of all of an endpoint's
// connections may hold together, unless set.
inline constexpr std::size_t kIncomingBudget = 32u * 1024u * 1024u;

class Listener;
class Mailbox;
class Reactor;
class ViewerRegistry;

// The listening end of the framed transport. An accept thread (Listener)
// accepts clients and spreads them over K reactor threads (Reactor), each
// with its own epoll set; a connection's reads and writes happen on its
// reactor's thread only, with per-connection read state and write queues, so
// that no client ever waits on another.
//
// Writes: sendTo and broadcast hand frames over and return without touching
// any socket; the connection's reactor writes them, woken once per call for
// any number of its connections. A broadcast frame that a connection has not
// started when a newer broadcast arrives is replaced by it and counted as
// skipped (latest frame wins, networking::FrameSlot); sendTo frames are never
// skipped and go before broadcasts handed over after them. A frame that has
// started always completes. The kernel keeps little unsent per connection
// (kUnsentLimit), so that a slow reader's next frame is a recent one. A
// connection with output waiting whose peer acknowledges no byte for the stall
// time is dropped.
//
// Reads: a connection that stops in the middle of a frame holds up no one and
// stays listed until the stall time passes without a byte of that frame; a
// connection is dropped when the peer closes, fails, announces more than the
// incoming frame length limit, or holds the oldest unfinished frame when the
// unfinished frames exceed the incoming budget. Every dropped client gives one call
// of the receive callback with an empty buffer, while its descriptor is still
// open.
class TCPServerAbstraction : private TCPAbstraction {
 public:
  explicit TCPServerAbstraction(int bufSize);
  // Stops and joins the threads and closes every socket, like finalize but
  // printing nothing.
  ~TCPServerAbstraction();
  TCPServerAbstraction(const TCPServerAbstraction&) = delete;
  TCPServerAbstraction& operator=(const TCPServerAbstraction&) = delete;

  // Reactor threads that the next initialize starts (at least 1); by default
  // the number of cores, at most kDefaultReactors.
  void setReactorCount(int count);
  // How long a connection with output waiting may go without its peer
  // acknowledging a byte before it is dropped (kStallTimeout unless set);
  // applies from the next initialize.
  void setStallTimeout(std::chrono::milliseconds timeout);
  // The longest frame a client may send (maxFrameLength() unless set lower):
  // a client that announces more is dropped, so that none makes the endpoint
  // hold more than this for a frame it has not finished.
  void setMaxIncomingFrameLength(std::uint32_t length);
  // Bytes that the unfinished incoming frames of all connections may hold
  // together (kIncomingBudget unless set), shared evenly among the reactors;
  // applies from the next initialize. Past it the connection whose
  // unfinished frame began first is dropped.
  void setIncomingBudget(std::size_t bytes);
  // Clients listed at once (0, the default: no limit). Past it a new
  // connection is closed at once, before the connection callback, and counted
  // in refusedClients().
  void setMaxClients(std::size_t count);
  std::uint64_t refusedClients() const { return _refused; }

  // Raises the soft descriptor limit to the hard one, opens the listening
  // socket (SO_REUSEADDR, so that a quick restart binds but a port where a
  // server listens does not) and starts the reactor threads. Does nothing when
  // initialised; ends the process with status 1 on failure. After finalize it
  // starts the endpoint anew: threads and callbacks may be given again.
  void initialize(const std::string& interface, int port);
  // Stops and joins the threads, closes the listening socket and the
  // clients' sockets (what was queued for them is dropped).
  void finalize();
  // Starts the accept thread, unless it runs.
  void listenToClients(cnxCallback cb);
  // Gives the reactors their receive callback, unless one was given. Messages
  // that arrive before are read and dropped.
  void passiveReceive(recvCallback cb);
  // Accepts one pending connection, if any, and offers it to cb.
  void waitForClient(cnxCallback cb);
  // Queues data (copied) as one frame for the client with socket client; it
  // is never skipped. Waits only when more than kSendQueueLimit bytes are
  // queued for that client (never on a reactor thread). The number names the
  // connection accepted with it: once that connection has gone, the frame is
  // dropped, even when a newer connection has been given the same number
  // while a callback of the old one runs; a newer connection's number names
  // the newer one from its acceptance on. For a socket that the endpoint never
  // accepted, writes the frame on the caller's thread instead, and a failure
  // is ignored. Throws FrameTooLongError for a payload over maxFrameLength();
  // nothing is queued then.
  void sendTo(int client, const Buffer& data);
  // Queues one copy of data as a frame for every listed client; see payload.
  void broadcast(const Buffer& data);
  // Hands payload (shared, never copied, never changed) as a frame to every
  // listed client and returns at once. A null payload counts as empty. Throws
  // FrameTooLongError for a payload over maxFrameLength(); nothing is queued then.
  void broadcast(std::shared_ptr<const Buffer> payload);
  // Reads one frame on the caller's thread from a socket that the endpoint
  // never accepted, with the stall limit; an empty buffer on failure and for
  // an accepted socket, which only its reactor reads.
  Buffer receiveFrom(int client);
  // Listed clients.
  int clients() const;
  // Figures of every listed client, copied without stopping any reactor.
  std::vector<ViewerStats> viewerStats() const;

  using TCPAbstraction::maxFrameLength;
  using TCPAbstraction::setMaxFrameLength;

 private:
  // An accepted connection: offered to cb, then handed to a reactor.
  void _admit(posix::Descriptor socket, const sockaddr_in& peer, const cnxCallback& cb);
  void _stop();

  int _reactorCount;
  std::size_t _incomingBudget = kIncomingBudget;
  std::atomic<std::size_t> _maxClients{0};
  std::atomic<std::uint64_t> _refused{0};
  std::unique_ptr<ViewerRegistry> _registry;
  std::unique_ptr<Listener> _listener;
  std::vector<std::unique_ptr<Reactor>> _reactors;
  std::atomic<std::size_t> _nextReactor{0};
};

}  // namespace networking
