#include "networking/TCPClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>

namespace networking {

TCPClientAbstraction::TCPClientAbstraction(int bufSize)
    : TCPAbstraction(bufSize),
      _threadRunning(false),
      _stop(false),
      _shutdownClaimed(false),
      _shutdownOnExit(false) {}

void TCPClientAbstraction::initialize(const std::string& address, int port) {
  if (connected) {
    return;
  }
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
  _clearStop();
  _stop = false;
  _shutdownClaimed = false;
  connected = true;
}

void TCPClientAbstraction::_reportFailure(const char* line) {
  std::puts(line);
  std::fflush(stdout);
  if (mainSocket >= 0) {
    close(mainSocket);
    mainSocket = -1;
  }
}

Buffer TCPClientAbstraction::receive() {
  return _receiveFrame(mainSocket);
}

std::optional<Buffer> TCPClientAbstraction::receiveWithin(std::chrono::milliseconds limit) {
  if (!connected) {
    return Buffer(nullptr, 0);
  }
  pollfd fds[] = {{mainSocket, POLLIN, 0}};
  if (_poll(fds, 1, limit) <= 0) {
    return std::nullopt;
  }
  return receive();
}

void TCPClientAbstraction::send(const Buffer& data) {
  _sendFrame(mainSocket, data);
}

bool TCPClientAbstraction::hasMessage() {
  return _awaitingMessage(mainSocket);
}

void TCPClientAbstraction::passiveReceive(recvCallbackClient cb) {
  std::lock_guard<std::mutex> lock(_mutexShutdown);
  if (threadReceive.joinable()) {
    return;
  }
  threadReceive = std::thread(&TCPClientAbstraction::_threadPassiveReceive, this, std::move(cb));
  _receiveThread = threadReceive.get_id();
}

void TCPClientAbstraction::_threadPassiveReceive(recvCallbackClient cb) {
  _shutdownOnExit = false;
  _threadRunning = true;
  while (!_stop) {
    pollfd fds[] = {{mainSocket, POLLIN, 0}, {_stopDescriptor(), POLLIN, 0}};
    if (_poll(fds, 2, kNoTimeLimit) <= 0 || fds[1].revents != 0) {
      continue;
    }
    try {
      cb(mainSocket, receive());
    } catch (const DisconnectedException&) {
      _stop = true;
      _threadRunning = false;
      finalize();
    }
  }
  if (_shutdownOnExit) {
    {
      std::lock_guard<std::mutex> lock(_mutexShutdown);
      threadReceive.detach();
    }
    _closeConnection();
  }
}

void TCPClientAbstraction::finalize() {
  const bool onReceiveThread = _onReceiveThread();
  if (!connected || _shutdownClaimed.exchange(true)) {
    // Waiting here also orders the owner after the last step of a shutdown
    // that the receive thread performed, before it may destroy the endpoint.
    if (!onReceiveThread) {
      std::unique_lock<std::mutex> lock(_mutexShutdown);
      _shutdownDone.wait(lock, [this] { return !connected; });
    }
    return;
  }
  _stop = true;
  _requestStop();
  if (onReceiveThread) {
    // Called from the loop or its callback: the thread completes the shutdown
    // as it leaves its loop, after its last use of the endpoint.
    _shutdownOnExit = true;
    return;
  }
  std::thread receiver;
  {
    std::lock_guard<std::mutex> lock(_mutexShutdown);
    receiver = std::move(threadReceive);
  }
  if (receiver.joinable()) {
    receiver.join();
  }
  _closeConnection();
}

void TCPClientAbstraction::_closeConnection() {
  close(mainSocket);
  std::lock_guard<std::mutex> lock(_mutexShutdown);
  connected = false;
  _shutdownDone.notify_all();
}

bool TCPClientAbstraction::_onReceiveThread() {
  std::lock_guard<std::mutex> lock(_mutexShutdown);
  return _receiveThread == std::this_thread::get_id();
}

}  // namespace networking
