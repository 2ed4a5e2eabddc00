#pragma once

// Helpers of the networking tests beyond the shared loopback ones: a server
// endpoint that records what it receives, descriptor counts, timed actions.

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "networking/TCPServer.hpp"

namespace nettest {

using namespace loopback;  // NOLINT(google-build-using-namespace)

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

inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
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

// A payload of size bytes (at least 4) that starts with number, big-endian,
// and whose other bytes depend on it.
inline Bytes numbered(std::uint32_t number, std::size_t size) {
  Bytes bytes = pattern(size);
  for (std::size_t i = 4; i < size; i += 97) {
    bytes[i] = static_cast<unsigned char>(number);
  }
  bytes[0] = static_cast<unsigned char>(number >> 24);
  bytes[1] = static_cast<unsigned char>(number >> 16);
  bytes[2] = static_cast<unsigned char>(number >> 8);
  bytes[3] = static_cast<unsigned char>(number);
  return bytes;
}

inline std::uint32_t numberOf(const Bytes& bytes) {
  return static_cast<std::uint32_t>(bytes.at(0)) << 24 |
         static_cast<std::uint32_t>(bytes.at(1)) << 16 |
         static_cast<std::uint32_t>(bytes.at(2)) << 8 | bytes.at(3);
}

// A viewer whose receive buffer is as small as the system allows, so that a
// server's writes to it stall soon once it stops reading.
inline RawPeer smallWindowPeer(int port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int size = 4096;
  setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  RawPeer peer(std::move(socket));
  peer.connectOpenSocket(port);
  return peer;
}

inline Bytes bytesOf(const networking::Buffer& buffer) {
  return Bytes(buffer.data(), buffer.data() + buffer.length());
}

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

// A stall time short enough that tests wait it out, long enough that a
// reader that keeps reading never counts as stalled.
inline constexpr std::chrono::milliseconds kShortStall{300};

// How a test server endpoint starts.
struct ServerSettings {
  int bufSize = 2048;
  std::chrono::milliseconds stallTimeout = networking::kStallTimeout;
  int reactors = 0;  // 0: the endpoint's default
  std::size_t incomingBudget = networking::kIncomingBudget;
};

// A server endpoint on a reserved port that records every message and every
// kept connection, greets each connection with greeting unless it is empty,
// and keeps a connection when accept says so. Finalised on destruction.
class TestServer : public networking::TCPServerAbstraction {
 public:
  explicit TestServer(int bufSize = 2048) : TestServer(ServerSettings{bufSize}) {}
  explicit TestServer(ServerSettings settings) : TCPServerAbstraction(settings.bufSize) {
    setStallTimeout(settings.stallTimeout);
    if (settings.reactors > 0) {
      setReactorCount(settings.reactors);
    }
    setIncomingBudget(settings.incomingBudget);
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
      const bool keep = accept(std::get<0>(client));
      if (keep) {
        accepted.add(std::get<0>(client));
      }
      return keep;
    });
  }

  int port() const { return _port.port(); }
  // Waits until clients() equals count.
  bool waitForClients(int count) {
    return waitUntil([&] { return clients() == count; });
  }

  Recorder<Received> received;
  // The sockets of the kept connections, in the order of acceptance.
  Recorder<int> accepted;

 private:
  PortReservation _port;
};

}  // namespace nettest
