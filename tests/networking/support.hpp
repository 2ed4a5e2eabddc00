#pragma once

// Loopback helpers for the networking tests: free ports, raw peers, a server
// endpoint that records what it receives, and waits with deadlines.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "networking/TCPServer.hpp"

namespace nettest {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

// Generous bound for anything a test waits for; reaching it fails the test.
inline constexpr std::chrono::seconds kDeadline{20};

// Polls condition until it holds or kDeadline passes; returns whether it held.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs action on another thread; whether it finished within deadline. The
// thread is joined in any case.
inline bool finishesWithin(const std::function<void()>& action,
                           std::chrono::milliseconds deadline) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread worker([&] {
    action();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_all();
  });
  bool inTime = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    inTime = finished.wait_for(lock, deadline, [&] { return done; });
  }
  worker.join();
  return inTime;
}

// Number of descriptors that the process holds.
inline int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    throw std::runtime_error("cannot read /proc/self/fd");
  }
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// A descriptor closed on destruction.
class Socket {
 public:
  explicit Socket(int fd = -1) : _fd(fd) {}
  Socket(Socket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    reset(std::exchange(other._fd, -1));
    return *this;
  }
  ~Socket() { reset(); }
  void reset(int fd = -1) {
    if (_fd >= 0) {
      close(_fd);
    }
    _fd = fd;
  }
  int fd() const { return _fd; }

 private:
  int _fd;
};

// Holds a free port: bound with SO_REUSEPORT and never listening, so that a
// server endpoint (which sets SO_REUSEPORT too) can bind it while no other
// test is handed the same port.
class PortReservation {
 public:
  PortReservation() : _socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    setsockopt(_socket.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    if (bind(_socket.fd(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(_socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot reserve a port");
    }
    _port = ntohs(address.sin_port);
  }
  int port() const { return _port; }

 private:
  Socket _socket;
  int _port;
};

// The frame header for a payload of length bytes.
inline Bytes header(std::uint32_t length, unsigned char first = '!', unsigned char second = 'i') {
  return {first,
          second,
          static_cast<unsigned char>(length >> 24),
          static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length)};
}

inline Bytes frame(const Bytes& payload) {
  Bytes bytes(networking::kFrameHeaderSize + payload.size());
  const Bytes head = header(static_cast<std::uint32_t>(payload.size()));
  std::copy(head.begin(), head.end(), bytes.begin());
  std::copy(payload.begin(), payload.end(), bytes.begin() + networking::kFrameHeaderSize);
  return bytes;
}

// The header of a 100-byte frame and the first 10 bytes of its payload.
inline Bytes halfFrame() {
  Bytes bytes = header(100);
  bytes.resize(bytes.size() + 10, 1);
  return bytes;
}

inline Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
  }
  return bytes;
}

inline Bytes bytesOf(const networking::Buffer& buffer) {
  return Bytes(buffer.data(), buffer.data() + buffer.length());
}

// A plain TCP socket on the test's side of a connection.
class RawPeer {
 public:
  RawPeer() = default;
  explicit RawPeer(int port) { connectTo(port); }
  explicit RawPeer(Socket socket) : _socket(std::move(socket)) {}

  void connectTo(int port) {
    _socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connectOpenSocket(port);
  }
  // Connects the socket that this peer already holds.
  void connectOpenSocket(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(_socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }

  void sendAll(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t count =
          ::send(_socket.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (count <= 0) {
        throw std::runtime_error("send failed");
      }
      done += static_cast<std::size_t>(count);
    }
  }

  // Reads exactly size bytes; fewer when the stream ends or the deadline passes.
  Bytes receive(std::size_t size, std::chrono::milliseconds deadline = kDeadline) const {
    Bytes bytes(size);
    std::size_t done = 0;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (done < size) {
      pollfd fd{_socket.fd(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      const ssize_t count = recv(_socket.fd(), bytes.data() + done, size - done, 0);
      if (count <= 0) {
        break;
      }
      done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    return bytes;
  }

  Bytes receiveFrame(std::chrono::milliseconds deadline = kDeadline) const {
    const Bytes head = receive(networking::kFrameHeaderSize, deadline);
    if (head.size() != static_cast<std::size_t>(networking::kFrameHeaderSize)) {
      throw std::runtime_error("no frame header");
    }
    const std::uint32_t length = static_cast<std::uint32_t>(head[2]) << 24 |
                                 static_cast<std::uint32_t>(head[3]) << 16 |
                                 static_cast<std::uint32_t>(head[4]) << 8 | head[5];
    return receive(length, deadline);
  }

  // Whether the peer closed the connection (the end of the stream or a reset)
  // before the deadline; data that arrives first is skipped.
  bool seesEnd(std::chrono::milliseconds deadline = kDeadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    unsigned char scratch[4096];
    for (;;) {
      pollfd fd{_socket.fd(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      if (recv(_socket.fd(), scratch, sizeof scratch, 0) <= 0) {
        return true;
      }
    }
  }

  int fd() const { return _socket.fd(); }
  void close() { _socket.reset(); }
  // Closes with a reset instead of an orderly end of stream.
  void abort() {
    const linger immediate{1, 0};
    setsockopt(_socket.fd(), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    close();
  }
  Socket release() { return std::move(_socket); }

 private:
  Socket _socket;
};

// A plain listening socket on a loopback port, for tests that play the server
// by hand.
class RawListener {
 public:
  RawListener() : _socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(_socket.fd(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(_socket.fd(), 16) != 0 ||
        getsockname(_socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    _port = ntohs(address.sin_port);
  }
  int port() const { return _port; }
  RawPeer accept() const {
    return RawPeer(Socket(accept4(_socket.fd(), nullptr, nullptr, SOCK_CLOEXEC)));
  }

 private:
  Socket _socket;
  int _port;
};

// Both ends of one loopback TCP connection.
inline std::pair<Socket, RawPeer> loopbackPair() {
  const RawListener listener;
  RawPeer near(listener.port());
  RawPeer far = listener.accept();
  return {near.release(), std::move(far)};
}

// A message as a server's receive callback saw it.
struct Received {
  networking::ClientData client;
  Bytes bytes;
  bool hasBlock;
};

// Collects what callbacks deliver on other threads.
template <typename T>
class Recorder {
 public:
  void add(T item) {
    std::lock_guard<std::mutex> lock(_mutex);
    _items.push_back(std::move(item));
    _changed.notify_all();
  }
  // Waits until count items have arrived; returns a copy of all of them.
  std::vector<T> waitFor(std::size_t count, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, deadline, [&] { return _items.size() >= count; });
    return _items;
  }
  std::vector<T> items() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _items;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<T> _items;
};

// A server endpoint on a reserved port that records every message, greets
// each connection with greeting unless it is empty, and keeps a connection
// when accept says so. Finalised on destruction.
class TestServer : public networking::TCPServerAbstraction {
 public:
  using networking::TCPServerAbstraction::_cleanUp;

  explicit TestServer(int bufSize = 2048) : TCPServerAbstraction(bufSize) {
    initialize("", _port.port());
  }
  ~TestServer() { finalize(); }

  void start(
      Bytes greeting = {}, std::function<bool(int)> accept = [](int) { return true; }) {
    passiveReceive([this](networking::ClientData client, networking::Buffer buffer) {
      received.add({client, bytesOf(buffer), buffer.data() != nullptr});
    });
    listenToClients([this, greeting, accept](networking::ClientData client) {
      if (!greeting.empty()) {
        sendTo(std::get<0>(client), networking::Buffer(greeting));
      }
      return accept(std::get<0>(client));
    });
  }

  int port() const { return _port.port(); }
  // Waits until clients() equals count.
  bool waitForClients(int count) {
    return waitUntil([&] { return clients() == count; });
  }

  Recorder<Received> received;

 private:
  PortReservation _port;
};

}  // namespace nettest
