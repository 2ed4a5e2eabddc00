/*
 * Connects one IPv4 TCP socket and exchanges whole frames over it, either through calls that block
 * the caller or through a thread that hands each frame to a callback. Both ways read through
 * _readMessage, which feeds the socket into _reader until a frame is complete. Once passiveReceive
 * has started the thread, _reader is that thread's alone. Ending has two paths: the receive thread
 * marks the end and shuts the socket down, and _release, run on another thread, joins it and
 * closes the socket.
 */
#include "networking/TCPClient.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <utility>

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
  // A receive thread that ended by itself is still joinable and its socket still open, so both are
  // disposed of here. The flags are reset afterwards because _release sets _stop.
  _release();
  _stop = false;
  _threadRunning = false;
  _receiving = false;
  _clearStop();
  _reader.reset();
  mainSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mainSocket < 0) {
    _reportFailure("\n Socket creation error ");
    return;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &server.sin_addr) <= 0) {
    _reportFailure("\nInvalid address/ Address not supported ");
    return;
  }
  if (connect(mainSocket, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
    _reportFailure("\nConnection Failed ");
    return;
  }
  const int noDelay = 1;
  setsockopt(mainSocket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  // Switched only after connect, which therefore still blocks. From here on an empty socket gives
  // WouldBlock, and the waiting is done in _awaitReady, which can honour a deadline.
  fcntl(mainSocket, F_SETFL, fcntl(mainSocket, F_GETFL) | O_NONBLOCK);
  connected = true;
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
  _readMessage(steady_clock::time_point::max());
  return _reader.takeFrame();
}

// Gives nullopt when the limit passes and an empty Buffer when not connected. Bytes of an
// unfinished frame stay in _reader, so a later call continues that frame.
std::optional<Buffer> TCPClientAbstraction::receiveWithin(std::chrono::milliseconds limit) {
  if (!connected) {
    return Buffer(nullptr, 0);
  }
  if (!_readMessage(steady_clock::now() + limit)) {
    return std::nullopt;
  }
  return _reader.takeFrame();
}

// Returns true at once, without touching the socket, if a frame is already complete. False means
// only that the deadline passed; time_point::max() stands for no deadline.
bool TCPClientAbstraction::_readMessage(steady_clock::time_point deadline) {
  while (!_reader.hasFrame()) {
    switch (_reader.readFrom(mainSocket, maxFrameLength(), bufferSize, true)) {
      case FrameReader::Outcome::Progress:
        break;
      case FrameReader::Outcome::WouldBlock:
        if (!_awaitReady(mainSocket, POLLIN, deadline)) {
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
  // Set before the thread exists, so that hasMessage stops looking at _reader before the thread
  // can use it.
  _receiving = true;
  threadReceive = std::thread(&TCPClientAbstraction::_threadPassiveReceive, this, std::move(cb));
}

void TCPClientAbstraction::_threadPassiveReceive(recvCallbackClient cb) {
  receiveThreadOf = this;
  _threadRunning = true;
  try {
    while (!_stop) {
      _readMessage(steady_clock::time_point::max());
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

// A thread cannot join itself, so this only ends the loop and the traffic. The descriptor stays
// open, and its number taken, until _release closes it.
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
    // The lock covers only the move. Joining under it would deadlock with a callback that calls
    // passiveReceive.
    std::lock_guard<std::mutex> lock(_mutexThread);
    receiver = std::move(threadReceive);
  }
  if (receiver.joinable()) {
    receiver.join();
  }
  // Closed only after the join: the thread may use mainSocket until then, and a closed number can
  // be given to another file.
  _closeMainSocket();
  connected = false;
}

bool TCPClientAbstraction::_onReceiveThread() const {
  return receiveThreadOf == this;
}

}  // namespace networking
