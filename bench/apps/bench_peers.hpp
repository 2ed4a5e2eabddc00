#pragma once

// The two ends that the programs' benchmarks put on the loopback: a server
// endpoint that keeps every viewer, and raw viewers that count what they read.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "networking/Buffer.hpp"
#include "networking/TCPServer.hpp"

namespace benchpeers {

// A server endpoint on a port of its own that keeps every viewer.
class FrameServer {
 public:
  FrameServer() : _endpoint(kChunkSize) {
    _endpoint.initialize("", _port.port());
    _endpoint.passiveReceive([](networking::ClientData, networking::Buffer) {});
    _endpoint.listenToClients([](networking::ClientData) { return true; });
  }
  ~FrameServer() { _endpoint.finalize(); }
  int port() const { return _port.port(); }
  networking::TCPServerAbstraction& endpoint() { return _endpoint; }
  // Waits until count viewers are listed.
  void awaitViewers(int count) {
    harness::waitUntil([&] { return _endpoint.clients() == count; }, harness::kPromptly);
  }

 private:
  static constexpr int kChunkSize = 2048;
  loopback::PortReservation _port;
  networking::TCPServerAbstraction _endpoint;
};

// A raw viewer that reads every message until the server closes, on a
// thread of its own, and counts them.
class CountingViewer {
 public:
  explicit CountingViewer(int port) : _connection(port), _thread([this] { _count(); }) {}
  ~CountingViewer() { _thread.join(); }
  long frames() const { return _frames; }

 private:
  void _count() {
    try {
      for (;;) {
        _connection.receiveFrame(std::chrono::seconds(30));
        ++_frames;
      }
    } catch (const std::exception&) {
      // the server closed the connection
    }
  }
  loopback::RawPeer _connection;
  std::atomic<long> _frames{0};
  std::thread _thread;
};

// count counting viewers of the server on port. They read until the server
// closes their connections: stop it before they go.
class CountingViewers {
 public:
  CountingViewers(int port, int count) {
    for (int n = 0; n < count; ++n) {
      _viewers.push_back(std::make_unique<CountingViewer>(port));
    }
  }

  // The frame rate of the slowest viewer over measured, after warmUp.
  double slowestRate(std::chrono::milliseconds warmUp, std::chrono::milliseconds measured) const {
    std::this_thread::sleep_for(warmUp);
    std::vector<long> before;
    for (const auto& viewer : _viewers) {
      before.push_back(viewer->frames());
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long fewest = -1;
    for (std::size_t n = 0; n < _viewers.size(); ++n) {
      const long got = _viewers[n]->frames() - before[n];
      fewest = fewest < 0 ? got : std::min(fewest, got);
    }
    return static_cast<double>(fewest) / seconds;
  }

 private:
  std::vector<std::unique_ptr<CountingViewer>> _viewers;
};

}  // namespace benchpeers
