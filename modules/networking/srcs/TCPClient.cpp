#include "networking/TCPClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace networking {

using std::chrono::steady_clock;

namespace {

// The endpoint whose receive thread is the calling thread, if any.
thread_local const TCPClientAbstraction* receiveThreadOf = nullptr;

}  // namespace

TCPClientAbstraction::TCPClientAbstraction(int bufSize)
    : TCPAbstraction(bufSize), _threadRunning(false), _stop(false) {}

TCPClientAbstraction::~TCPClientAbstraction() {
  _release();
}

void TCPClientAbstraction::initialize(const std::string& address, int port) {
  if (connected) {
    return;
  }
  _release();
  _stop = false;
  _threadRunning = false;
  _gaveUp = false;
  _receiving = false;
  _clearStop();
  _reader.reset();
  std::vector<posix::SocketAddress> addresses;
  try {
    addresses = posix::resolve(address, port);
  } catch (const posix::ResolveError&) {
    _reportFailure("\nInvalid address/ Address not supported ");
    return;
  }
  Attempt last = Attempt::Failed;
  for (const posix::SocketAddress& candidate : addresses) {
    last = _connectTo(candidate);
    if (last == Attempt::Connected) {
      connected = true;
      return;
    }
    if (_gaveUp) {
      _closeMainSocket();
      return;
    }
  }
  _reportFailure(last == Attempt::NoSocket ? "\n Socket creation error " : "\nConnection Failed ");
}

TCPClientAbstraction::Attempt TCPClientAbstraction::_connectTo(
    const posix::SocketAddress& address) {
  _closeMainSocket();
  mainSocket = socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (mainSocket < 0) {
    return Attempt::NoSocket;
  }
  if (connect(mainSocket, address.get(), address.length) != 0) {
    if (errno != EINPROGRESS) {
      return Attempt::Failed;
    }
    const auto deadline = _ownerWait.connectTimeout == kNoTimeLimit
                              ? steady_clock::time_point::max()
                              : steady_clock::now() + _ownerWait.connectTimeout;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (!_awaitOnOwner(POLLOUT, deadline) ||
        getsockopt(mainSocket, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
      return Attempt::Failed;
    }
  }
  const int yes = 1;
  const int idle = static_cast<int>(kKeepaliveIdle.count());
  const int interval = static_cast<int>(kKeepaliveInterval.count());
  const int probes = kKeepaliveProbes;
  setsockopt(mainSocket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  setsockopt(mainSocket, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
  setsockopt(mainSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(mainSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(mainSocket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  return Attempt::Connected;
}

bool TCPClientAbstraction::_awaitOnOwner(short events, steady_clock::time_point deadline) {
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    std::chrono::milliseconds wait =
        deadline == steady_clock::time_point::max()
            ? kNoTimeLimit
            : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (_ownerWait.keepWaiting && (wait == kNoTimeLimit || wait > _ownerWait.turn)) {
      wait = _ownerWait.turn;
    }
    std::vector<pollfd> fds{{mainSocket, events, 0}, {_stopDescriptor(), POLLIN, 0}};
    for (const int wake : _ownerWait.wake) {
      fds.push_back({wake, POLLIN, 0});
    }
    const int ready = _poll(fds.data(), fds.size(), wait);
    if (fds[1].revents != 0) {
      return false;
    }
    if (fds[0].revents != 0) {
      return true;
    }
    if (ready >= 0 && _ownerWait.keepWaiting && !_ownerWait.keepWaiting()) {
      _gaveUp = true;
      return false;
    }
  }
}

void TCPClientAbstraction::_reportFailure(const char* line) {
  std::puts(line);
  std::fflush(stdout);
  _closeMainSocket();
}

Buffer TCPClientAbstraction::receive() {
  if (!connected) {
    return Buffer(nullptr, 0);
  }
  _readMessage(steady_clock::time_point::max(), false);
  return _reader.takeFrame();
}

std::optional<Buffer> TCPClientAbstraction::receiveWithin(std::chrono::milliseconds limit) {
  if (!connected) {
    return Buffer(nullptr, 0);
  }
  if (!_readMessage(steady_clock::now() + limit, true)) {
    return std::nullopt;
  }
  return _reader.takeFrame();
}

bool TCPClientAbstraction::_readMessage(steady_clock::time_point deadline, bool ownerWaits) {
  while (!_reader.hasFrame()) {
    switch (_reader.readFrom(mainSocket, maxFrameLength(), bufferSize, true)) {
      case FrameReader::Outcome::Progress:
        break;
      case FrameReader::Outcome::WouldBlock:
        if (!(ownerWaits ? _awaitOnOwner(POLLIN, deadline)
                         : _awaitReady(mainSocket, POLLIN, deadline))) {
          return false;
        }
        break;
      default:
        throw DisconnectedException();
    }
  }
  return true;
}

void TCPClientAbstraction::send(const Buffer& data) {
  _sendFrame(mainSocket, data);
}

bool TCPClientAbstraction::hasMessage() {
  if (_receiving) {
    // The reader is the receive thread's: only the socket may be looked at.
    return connected && _awaitingMessage(mainSocket);
  }
  return connected && (_reader.hasFrame() || _awaitingMessage(mainSocket));
}

void TCPClientAbstraction::passiveReceive(recvCallbackClient cb) {
  std::lock_guard<std::mutex> lock(_mutexThread);
  if (threadReceive.joinable() || !connected) {
    return;
  }
  _receiving = true;
  threadReceive = std::thread(&TCPClientAbstraction::_threadPassiveReceive, this, std::move(cb));
}

void TCPClientAbstraction::_threadPassiveReceive(recvCallbackClient cb) {
  receiveThreadOf = this;
  _threadRunning = true;
  try {
    while (!_stop) {
      _readMessage(steady_clock::time_point::max(), false);
      cb(mainSocket, _reader.takeFrame());
    }
  } catch (const DisconnectedException&) {
    // Lost, or a stop request: either way the loop is over.
  }
  if (!_stop) {
    _threadRunning = false;
  }
  _endFromReceiveThread();
  receiveThreadOf = nullptr;
}

void TCPClientAbstraction::_endFromReceiveThread() {
  _stop = true;
  shutdown(mainSocket, SHUT_RDWR);
  connected = false;
}

void TCPClientAbstraction::finalize() {
  if (_onReceiveThread()) {
    _endFromReceiveThread();
    return;
  }
  _release();
}

void TCPClientAbstraction::_release() {
  _stop = true;
  _requestStop();
  std::thread receiver;
  {
    std::lock_guard<std::mutex> lock(_mutexThread);
    receiver = std::move(threadReceive);
  }
  if (receiver.joinable()) {
    receiver.join();
  }
  _closeMainSocket();
  connected = false;
}

bool TCPClientAbstraction::_onReceiveThread() const {
  return receiveThreadOf == this;
}

}  // namespace networking
