#pragma once

// Loopback helpers shared by the tests and benchmarks: waits with deadlines,
// free ports, raw TCP peers and the frame header written by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

// Generous bound for anything a test waits for; reaching it fails the test.
inline constexpr std::chrono::seconds kDeadline{20};
// Size of the frame header: '!', 'i', then the payload length, big-endian.
inline constexpr std::size_t kHeaderSize = 6;

// Polls condition until it holds or deadline passes; returns whether it held.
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

// Milliseconds left until end, never negative.
inline std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point end) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

// Whether fd becomes readable before end.
inline bool readableBefore(int fd, std::chrono::steady_clock::time_point end) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(leftUntil(end).count())) > 0;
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

// Holds a free port: bound with SO_REUSEADDR and never listening, so that a
// server endpoint or program (which sets SO_REUSEADDR too) can bind it while
// no other test is handed the same port, and a connection to it is refused.
class PortReservation {
 public:
  PortReservation() : _socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    setsockopt(_socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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

// The frame header and payload of a framed message.
inline Bytes frame(const Bytes& payload) {
  Bytes bytes(kHeaderSize + payload.size());
  const Bytes head = header(static_cast<std::uint32_t>(payload.size()));
  std::copy(head.begin(), head.end(), bytes.begin());
  std::copy(payload.begin(), payload.end(), bytes.begin() + kHeaderSize);
  return bytes;
}

// A plain TCP socket on the test's side of a connection.
class RawPeer {
 public:
  RawPeer() = default;
  // family: AF_INET for 127.0.0.1, AF_INET6 for ::1.
  explicit RawPeer(int port, int family = AF_INET) { connectTo(port, family); }
  explicit RawPeer(Socket socket) : _socket(std::move(socket)) {}

  void connectTo(int port, int family = AF_INET) {
    _socket.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connectOpenSocket(port);
  }
  // Connects the socket that this peer already holds to the loopback address
  // of its family.
  void connectOpenSocket(int port) {
    if (!_connectLoopback(port)) {
      throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    }
  }
  // Starts a connection without waiting for it longer than wait; it may be
  // still under way afterwards (see connectedNow).
  void connectTo(int port, int family, std::chrono::milliseconds wait) {
    _socket.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!_connectLoopback(port) && errno != EINPROGRESS) {
      throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    }
    pollfd writable{_socket.fd(), POLLOUT, 0};
    poll(&writable, 1, static_cast<int>(wait.count()));
  }
  // Whether the connection has completed.
  bool connectedNow() const {
    pollfd writable{_socket.fd(), POLLOUT, 0};
    int failure = 0;
    socklen_t size = sizeof failure;
    return poll(&writable, 1, 0) == 1 &&
           getsockopt(_socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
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
  void sendFrame(const Bytes& payload) const { sendAll(frame(payload)); }

  // Reads exactly size bytes; fewer when the stream ends or the deadline passes.
  Bytes receive(std::size_t size, std::chrono::milliseconds deadline = kDeadline) const {
    Bytes bytes(size);
    std::size_t done = 0;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (done < size && readableBefore(_socket.fd(), end)) {
      const ssize_t count = recv(_socket.fd(), bytes.data() + done, size - done, 0);
      if (count <= 0) {
        break;
      }
      done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    return bytes;
  }

  // One framed message's payload; throws when no header starting with "!i"
  // arrives before the deadline, and the payload is short when the stream
  // ends first.
  Bytes receiveFrame(std::chrono::milliseconds deadline = kDeadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    const Bytes head = receive(kHeaderSize, deadline);
    if (head.size() != kHeaderSize || head[0] != '!' || head[1] != 'i') {
      throw std::runtime_error("no frame header");
    }
    const std::uint32_t length = static_cast<std::uint32_t>(head[2]) << 24 |
                                 static_cast<std::uint32_t>(head[3]) << 16 |
                                 static_cast<std::uint32_t>(head[4]) << 8 | head[5];
    return receive(length, leftUntil(end));
  }

  // Whether the peer closed the connection (the end of the stream or a reset)
  // before the deadline; data that arrives first is skipped.
  bool seesEnd(std::chrono::milliseconds deadline = kDeadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    unsigned char scratch[4096];
    while (readableBefore(_socket.fd(), end)) {
      if (recv(_socket.fd(), scratch, sizeof scratch, 0) <= 0) {
        return true;
      }
    }
    return false;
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
  // connect to the loopback address of the socket's family; errno tells why
  // when it returns false.
  bool _connectLoopback(int port) {
    int family = AF_INET;
    socklen_t size = sizeof family;
    getsockopt(_socket.fd(), SOL_SOCKET, SO_DOMAIN, &family, &size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(static_cast<std::uint16_t>(port));
    address6.sin6_addr = in6addr_loopback;
    return family == AF_INET6
               ? connect(_socket.fd(), reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0
               : connect(_socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  Socket _socket;
};

// A plain listening socket on a loopback port, for tests that play the server
// by hand.
class RawListener {
 public:
  // family: AF_INET for 127.0.0.1, AF_INET6 for ::1.
  explicit RawListener(int backlog = 16, int family = AF_INET)
      : _socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      size = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof v4;
    }
    if (bind(_socket.fd(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(_socket.fd(), backlog) != 0 ||
        getsockname(_socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    _port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  }
  int port() const { return _port; }
  // The next connection; throws when none arrives before the deadline.
  RawPeer accept(std::chrono::milliseconds deadline = kDeadline) const {
    if (!readableBefore(_socket.fd(), std::chrono::steady_clock::now() + deadline)) {
      throw std::runtime_error("no connection on port " + std::to_string(_port));
    }
    return RawPeer(Socket(accept4(_socket.fd(), nullptr, nullptr, SOCK_CLOEXEC)));
  }

 private:
  Socket _socket;
  int _port;
};

// A loopback listener that never accepts, its backlog filled by connections
// of its own: a further connection to it neither completes nor fails, as to
// a host that does not answer, until the listener is gone.
class FullListener {
 public:
  explicit FullListener(int family = AF_INET) : _listener(0, family) {
    for (int filler = 0; filler < kMostFillers; ++filler) {
      RawPeer peer;
      peer.connectTo(_listener.port(), family, std::chrono::milliseconds(200));
      const bool completed = peer.connectedNow();
      _fillers.push_back(peer.release());
      if (!completed) {
        return;  // this one hangs: the backlog is full
      }
    }
    throw std::runtime_error("the backlog of a loopback listener does not fill");
  }
  int port() const { return _listener.port(); }

 private:
  static constexpr int kMostFillers = 16;
  RawListener _listener;
  std::vector<Socket> _fillers;
};

}  // namespace loopback
