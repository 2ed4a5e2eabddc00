#include "networking/TCPServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace networking {

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void closeSockets(const std::vector<int>& sockets) {
  for (const int sock : sockets) {
    close(sock);
  }
}

}  // namespace

TCPServerAbstraction::TCPServerAbstraction(int bufSize)
    : TCPAbstraction(bufSize, kStallTimeout),
      _cnxThreadRunning(false),
      _rcvThreadRunning(false),
      _stop(false),
      _snapshotsTaken(0) {}

void TCPServerAbstraction::initialize(const std::string& interface, int port) {
  if (connected) {
    return;
  }
  // Non-blocking, so that a connection that vanishes between poll and accept
  // cannot leave the accept thread blocked.
  mainSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (mainSocket < 0) {
    fail("socket failed");
  }
  const int reuse = 1;
  if (setsockopt(mainSocket, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse) != 0) {
    fail("setsockopt");
  }
  if (!interface.empty() && setsockopt(mainSocket, SOL_SOCKET, SO_BINDTODEVICE, interface.data(),
                                       static_cast<socklen_t>(interface.size())) != 0) {
    fail("setsockopt");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(mainSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    fail("bind failed");
  }
  if (listen(mainSocket, kListenBacklog) < 0) {
    fail("listen");
  }
  connected = true;
}

void TCPServerAbstraction::finalize() {
  if (!connected) {
    return;
  }
  std::cout << "before join" << std::endl;
  _stop = true;
  _requestStop();
  if (connectionThread.joinable()) {
    connectionThread.join();
  }
  if (threadReceive.joinable()) {
    threadReceive.join();
  }
  std::cout << "after join" << std::endl;
  close(mainSocket);
  std::vector<int> sockets;
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    for (const ClientData& entry : clientSockets) {
      sockets.push_back(std::get<0>(entry));
    }
    for (const DroppedSocket& dropped : _droppedSockets) {
      sockets.push_back(dropped.sock);
    }
    _droppedSockets.clear();
  }
  closeSockets(sockets);
  connected = false;
}

void TCPServerAbstraction::listenToClients(cnxCallback cb) {
  if (!_cnxThreadRunning.exchange(true)) {
    connectionThread =
        std::thread(&TCPServerAbstraction::_threadListenToClients, this, std::move(cb));
  }
}

void TCPServerAbstraction::passiveReceive(recvCallback cb) {
  if (!_rcvThreadRunning.exchange(true)) {
    threadReceive = std::thread(&TCPServerAbstraction::_threadPassiveReceive, this, std::move(cb));
  }
}

void TCPServerAbstraction::_threadListenToClients(cnxCallback cb) {
  while (!_stop) {
    pollfd fds[] = {{mainSocket, POLLIN, 0}, {_stopDescriptor(), POLLIN, 0}};
    if (_poll(fds, 2, kNoTimeLimit) > 0 && fds[1].revents == 0 && fds[0].revents != 0) {
      waitForClient(cb);
    }
    _cleanUp();
  }
}

void TCPServerAbstraction::waitForClient(cnxCallback cb) {
  const int sock = accept4(mainSocket, nullptr, nullptr, SOCK_CLOEXEC);
  if (sock < 0) {
    _acceptFailed(errno);
    return;
  }
  const ClientData entry{sock, 0, true};
  if (!cb(entry)) {
    close(sock);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    clientSockets.push_back(entry);
  }
  _listChanged.notify();
}

void TCPServerAbstraction::_acceptFailed(int error) {
  switch (error) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      errno = error;
      fail("accept");
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: {
      pollfd stop{_stopDescriptor(), POLLIN, 0};
      _poll(&stop, 1, kResourceBackOff);
      return;
    }
    default:
      return;
  }
}

void TCPServerAbstraction::_threadPassiveReceive(recvCallback cb) {
  std::vector<pollfd> fds;
  while (!_stop) {
    _listChanged.clear();
    const Snapshot snapshot = _takeSnapshot();
    fds.assign({{_stopDescriptor(), POLLIN, 0}, {_listChanged.fd(), POLLIN, 0}});
    for (const ClientData& entry : snapshot.entries) {
      if (std::get<2>(entry)) {
        fds.push_back({std::get<0>(entry), POLLIN, 0});
      }
    }
    if (_poll(fds.data(), fds.size(), kNoTimeLimit) > 0 && fds[0].revents == 0) {
      std::size_t next = 2;
      for (const ClientData& entry : snapshot.entries) {
        if (std::get<2>(entry) && fds[next++].revents != 0) {
          cb(entry, receiveFrom(std::get<0>(entry)));
        }
      }
    }
    _releaseSnapshot(snapshot.id);
    _cleanUp();
  }
}

Buffer TCPServerAbstraction::receiveFrom(int client) {
  try {
    return _receiveFrame(client);
  } catch (const DisconnectedException&) {
    _markDisconnected(client);
    return Buffer(nullptr, 0);
  }
}

void TCPServerAbstraction::sendTo(int client, const Buffer& data) {
  try {
    _sendFrame(client, data);
  } catch (const DisconnectedException&) {
    _markDisconnected(client);
  }
}

void TCPServerAbstraction::broadcast(const Buffer& data) {
  const Snapshot snapshot = _takeSnapshot();
  for (const ClientData& entry : snapshot.entries) {
    if (std::get<2>(entry)) {
      sendTo(std::get<0>(entry), data);
    }
  }
  _releaseSnapshot(snapshot.id);
}

int TCPServerAbstraction::clients() const {
  std::lock_guard<std::mutex> lock(_mutexClientSockets);
  return static_cast<int>(clientSockets.size());
}

void TCPServerAbstraction::_cleanUp() {
  std::vector<int> unused;
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    std::vector<ClientData> kept;
    kept.reserve(clientSockets.size());
    for (const ClientData& entry : clientSockets) {
      if (std::get<2>(entry)) {
        kept.push_back(entry);
      } else {
        _droppedSockets.push_back({std::get<0>(entry), _snapshotsTaken});
      }
    }
    clientSockets = std::move(kept);
    unused = _takeUnusedSockets();
  }
  closeSockets(unused);
}

TCPServerAbstraction::Snapshot TCPServerAbstraction::_takeSnapshot() {
  std::lock_guard<std::mutex> lock(_mutexClientSockets);
  const std::uint64_t id = ++_snapshotsTaken;
  _snapshotsInUse.insert(id);
  return {id, clientSockets};
}

void TCPServerAbstraction::_releaseSnapshot(std::uint64_t id) {
  std::vector<int> unused;
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    _snapshotsInUse.erase(id);
    unused = _takeUnusedSockets();
  }
  closeSockets(unused);
}

std::vector<int> TCPServerAbstraction::_takeUnusedSockets() {
  std::vector<int> unused;
  if (_droppedSockets.empty()) {
    return unused;
  }
  const std::uint64_t oldestInUse = _snapshotsInUse.empty() ? UINT64_MAX : *_snapshotsInUse.begin();
  std::vector<DroppedSocket> held;
  for (const DroppedSocket& dropped : _droppedSockets) {
    if (dropped.lastSnapshot < oldestInUse) {
      unused.push_back(dropped.sock);
    } else {
      held.push_back(dropped);
    }
  }
  _droppedSockets = std::move(held);
  return unused;
}

void TCPServerAbstraction::_markDisconnected(int client) {
  bool marked = false;
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    for (ClientData& entry : clientSockets) {
      if (std::get<0>(entry) == client && std::get<2>(entry)) {
        std::get<2>(entry) = false;
        marked = true;
      }
    }
  }
  if (marked) {
    _listChanged.notify();
  }
}

}  // namespace networking
