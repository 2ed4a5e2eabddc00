#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "networking/Buffer.hpp"
#include "networking/TCPAbstraction.hpp"
#include "networking/ViewerStats.hpp"

namespace networking {

class Connection;

// One client: its socket (sock), a value that is always 0 (info), and whether
// it is still connected (cnx, always true in what the callbacks receive).
using ClientData = std::tuple<int, int, bool>;
// Offered each accepted connection, on the accept thread, before it is
// listed; true keeps it, false closes it.
using cnxCallback = std::function<bool(ClientData)>;
// Called on the I/O thread for each message read from a listed client, and
// once with an empty buffer (no block) for a client that has gone.
using recvCallback = std::function<void(ClientData, Buffer)>;

// Backlog of the listening socket: the system's largest.
inline constexpr int kListenBacklog = SOMAXCONN;
// Bytes that sendTo lets wait for one connection: a sendTo that finds more
// queued waits (off the I/O thread) until the peer has taken half of them, or
// the connection is dropped.
inline constexpr std::size_t kSendQueueLimit = 8u * 1024u * 1024u;

// The listening end of the framed transport. An accept thread accepts
// clients; one I/O thread, started by initialize, does every read and write
// on the clients' sockets from a single poll loop, with per-connection read
// state and write queues, so that no client ever waits on another.
//
// Writes: sendTo and broadcast queue, and return without waiting on any
// socket. A connection with nothing queued and no write under way is written
// at once on the caller's thread, with one write that does not wait (frames
// of 8 KiB or more; for a broadcast, up to a share of bytes per call); what the socket does not
// take is left to the I/O thread, which is woken only then. Each connection writes its queue in
// order; a frame that has started always completes. A broadcast frame that a connection has not
// started when a newer broadcast arrives is replaced by it and counted as skipped (latest frame
// wins); sendTo frames are never skipped. A connection that has output waiting and takes no byte
// for kStallTimeout is dropped.
//
// Reads: a connection that stops in the middle of a frame holds up no one and
// stays listed; a connection is dropped when the peer closes, fails or
// announces more than maxFrameLength(). Every dropped client gives one call
// of the receive callback with an empty buffer.
//
// Descriptors: a dropped client's socket is closed as soon as nothing holds
// its connection any more, whatever other connections do.
class TCPServerAbstraction : private TCPAbstraction {
 public:
  explicit TCPServerAbstraction(int bufSize);
  // Stops and joins the threads and closes every socket, like finalize but
  // printing nothing.
  ~TCPServerAbstraction();
  TCPServerAbstraction(const TCPServerAbstraction&) = delete;
  TCPServerAbstraction& operator=(const TCPServerAbstraction&) = delete;

  // Raises the soft descriptor limit to the hard one, opens the listening
  // socket (SO_REUSEADDR, so that a quick restart binds but a port where a
  // server listens does not) and starts the I/O thread. Does nothing when
  // initialised; ends the process with status 1 on failure. After finalize it
  // starts the endpoint anew: threads and callbacks may be given again.
  void initialize(const std::string& interface, int port);
  // Stops and joins the threads, closes the listening socket and the
  // clients' sockets (what was queued for them is dropped).
  void finalize();
  // Starts the accept thread, unless it runs.
  void listenToClients(cnxCallback cb);
  // Gives the I/O thread its receive callback, unless one was given. Messages
  // that arrive before are read and dropped.
  void passiveReceive(recvCallback cb);
  // Accepts one pending connection, if any, and offers it to cb.
  void waitForClient(cnxCallback cb);
  // Queues data (copied) as one frame for the client with socket client; it
  // is never skipped. Waits only when more than kSendQueueLimit bytes are
  // queued for that client (never on the I/O thread). For a socket that the
  // endpoint does not serve, writes the frame on the caller's thread instead,
  // and a failure is ignored. Throws FrameTooLongError for a payload over
  // maxFrameLength(); nothing is queued then.
  void sendTo(int client, const Buffer& data);
  // Queues one copy of data as a frame for every listed client; see payload.
  void broadcast(const Buffer& data);
  // Queues payload (shared, never copied, never changed) as a frame for every
  // listed client and returns at once. A null payload counts as empty. Throws
  // FrameTooLongError for a payload over maxFrameLength(); nothing is queued then.
  void broadcast(std::shared_ptr<const Buffer> payload);
  // Reads one frame on the caller's thread from a socket that the endpoint
  // does not serve, with the stall limit; an empty buffer on failure and for
  // a served socket, which only the I/O thread reads.
  Buffer receiveFrom(int client);
  // Listed clients.
  int clients() const;
  // Figures of every listed client, copied without stopping the I/O thread.
  std::vector<ViewerStats> viewerStats() const;

  using TCPAbstraction::maxFrameLength;
  using TCPAbstraction::setMaxFrameLength;

 protected:
  void _threadListenToClients(cnxCallback cb);
  // The I/O thread's loop, on the poll set that it then owns.
  void _threadPassiveReceive(int pollSet);

  // Guards _connections, _listed and _incoming; held only to copy or swap.
  mutable std::mutex _mutexClientSockets;
  std::atomic<bool> _cnxThreadRunning;
  std::thread connectionThread;
  std::atomic<bool> _rcvThreadRunning;
  std::thread threadReceive;
  std::atomic<bool> _stop;

 private:
  using ConnectionPtr = std::shared_ptr<Connection>;
  using ConnectionList = std::vector<ConnectionPtr>;

  // Accepts one connection; false when none was pending or accepting failed.
  bool _acceptOne(const cnxCallback& cb);
  // Skips a failed accept that concerns one connection, pausing when
  // resources ran out; ends the process when the listening socket failed.
  void _acceptFailed(int error);
  ConnectionPtr _served(int socket) const;
  std::shared_ptr<const ConnectionList> _listedSnapshot() const;
  // What a caller may still write at once: bytes, and until when it may start.
  struct WriteAhead {
    std::size_t bytes;
    std::chrono::steady_clock::time_point until;
  };
  // Queues a frame for connection, writing it at once when it is not short,
  // writeAhead allows and the connection has nothing else queued; a write
  // uses up the frame's size. Whether the I/O thread must be asked to write.
  bool _queueOrWrite(Connection& connection, std::shared_ptr<const Buffer> payload,
                     bool replaceable, WriteAhead& writeAhead);
  // Asks the I/O thread to write the queues of connections.
  void _requestFlush(ConnectionList connections);
  bool _onIoThread() const;
  void _stopThreads();
  void _closeAll();

  // The I/O thread's steps; everything they touch besides the guarded lists
  // belongs to the I/O thread.
  struct IoLoop;
  void _adoptIncoming(IoLoop& loop);
  void _flushRequested(IoLoop& loop);
  void _flush(IoLoop& loop, Connection& connection);
  void _read(IoLoop& loop, Connection& connection);
  void _dropStalled(IoLoop& loop);
  void _drop(IoLoop& loop, Connection& connection);
  void _watch(IoLoop& loop, Connection& connection, bool writable);

  // Accepted connections that are not dropped, listed or not, by socket.
  std::unordered_map<int, ConnectionPtr> _connections;
  // The listed connections, replaced (never changed) when the list changes.
  std::shared_ptr<const ConnectionList> _listed;
  // Listed connections that the I/O thread has not taken on yet.
  ConnectionList _incoming;
  // Connections with new output for the I/O thread, under _mutexFlush.
  std::mutex _mutexFlush;
  ConnectionList _flushes;
  // Wakes the I/O thread for _incoming and _flushes.
  posix::WakeEvent _ioWake;
  std::shared_ptr<const recvCallback> _receiveCallback;  // atomic_load / atomic_store
};

}  // namespace networking
