#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "networking/Buffer.hpp"
#include "networking/TCPAbstraction.hpp"

namespace networking {

// One client: its socket (sock), a value that is always 0 (info), and whether
// it is still connected (cnx).
using ClientData = std::tuple<int, int, bool>;
// Offered each accepted connection before it is listed; true keeps it.
using cnxCallback = std::function<bool(ClientData)>;
// Called for each message read from a client, and once with an empty buffer
// for a client that has gone.
using recvCallback = std::function<void(ClientData, Buffer)>;

// Backlog of the listening socket.
inline constexpr int kListenBacklog = 3;

// The listening end of the framed transport: accepts clients on one thread,
// reads their messages on another, and sends to one client or all of them.
class TCPServerAbstraction : private TCPAbstraction {
 public:
  explicit TCPServerAbstraction(int bufSize);

  // Opens the listening socket; ends the process with status 1 on failure.
  void initialize(const std::string& interface, int port);
  // Stops and joins the threads, closes the listening socket and the
  // clients' sockets.
  void finalize();
  void listenToClients(cnxCallback cb);
  void passiveReceive(recvCallback cb);
  // Accepts one pending connection, if any, and offers it to cb.
  void waitForClient(cnxCallback cb);
  void sendTo(int client, const Buffer& data);
  void broadcast(const Buffer& data);
  Buffer receiveFrom(int client);
  int clients() const;

 protected:
  void _threadListenToClients(cnxCallback cb);
  void _threadPassiveReceive(recvCallback cb);
  // Drops the entries marked disconnected, and closes the sockets of dropped
  // entries that no snapshot of the list can still hold.
  void _cleanUp();

  mutable std::mutex _mutexClientSockets;
  std::vector<ClientData> clientSockets;
  std::atomic<bool> _cnxThreadRunning;
  std::thread connectionThread;
  std::atomic<bool> _rcvThreadRunning;
  std::thread threadReceive;
  std::atomic<bool> _stop;

 private:
  // A copy of the client list that a thread works on, and its number.
  struct Snapshot {
    std::uint64_t id;
    std::vector<ClientData> entries;
  };
  // A dropped entry's socket, and the number of the last snapshot taken
  // before it was dropped: it is closed once no snapshot up to that one is
  // in use, so no thread can reach a reused descriptor number through it.
  struct DroppedSocket {
    int sock;
    std::uint64_t lastSnapshot;
  };

  Snapshot _takeSnapshot();
  void _releaseSnapshot(std::uint64_t id);
  // Takes the dropped sockets that no snapshot in use can hold; the lock is held.
  std::vector<int> _takeUnusedSockets();
  void _markDisconnected(int client);
  // Skips a failed accept that concerns one connection, pausing when
  // resources ran out; ends the process when the listening socket failed.
  void _acceptFailed(int error);

  std::uint64_t _snapshotsTaken;
  std::set<std::uint64_t> _snapshotsInUse;
  std::vector<DroppedSocket> _droppedSockets;
  // Wakes the receive thread when the list changes, so that it polls the
  // sockets of the current list.
  WakeEvent _listChanged;
};

}  // namespace networking
