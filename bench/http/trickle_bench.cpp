// A good client beside slow ones: 1,000 connections that trickle a request
// head one byte every 1.5 s and connect again whenever the server closes
// them, all from 127.0.0.1; the good client, from 127.0.0.2, asks for /state
// and reads a stream of frames published 25 times a second. Reports the
// /state latency (mean, and the largest as "max_state_ms") and the parts the
// stream missed; the baseline run has no trickling connections.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frames.hpp"
#include "http/HttpServer.hpp"
#include "http_client.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTrickleInterval = 1500ms;
constexpr auto kFrameInterval = 40ms;

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Connections that trickle a head that never ends, reopened when closed, on
// a thread of their own until stopped.
class Tricklers {
 public:
  Tricklers(int port, int count) : _port(port), _sockets(static_cast<std::size_t>(count)) {
    _thread = std::thread([this] { _run(); });
  }
  ~Tricklers() {
    _stop = true;
    _thread.join();
  }
  std::size_t reopened() const { return _reopened; }

 private:
  void _open(loopback::Socket& socket) {
    socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  void _run() {
    for (loopback::Socket& socket : _sockets) {
      _open(socket);
    }
    const std::string head = "GET /state HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
    std::size_t sent = 0;
    while (!_stop) {
      std::this_thread::sleep_for(kTrickleInterval);
      const char byte = sent < head.size() ? head[sent] : 'a';
      ++sent;
      for (loopback::Socket& socket : _sockets) {
        char scratch[256];
        const bool ended = recv(socket.fd(), scratch, sizeof scratch, MSG_DONTWAIT) == 0;
        const bool failed =
            !ended && ::send(socket.fd(), &byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
        if (ended || failed) {
          _open(socket);
          ++_reopened;
        }
      }
    }
  }

  const int _port;
  std::vector<loopback::Socket> _sockets;
  std::atomic<bool> _stop{false};
  std::atomic<std::size_t> _reopened{0};
  std::thread _thread;
};

void BM_StateBesideTricklers(benchmark::State& state) {
  raiseDescriptorLimit();
  http::HttpServer server({}, http::StreamDescription{"trickle", 64, 48},
                          [] { return std::vector<networking::ViewerStats>{}; });
  const int port = server.port();
  std::atomic<bool> publishing{true};
  std::atomic<int> published{0};
  server.publish(frames::noiseMessage(0));
  httpclient::StreamReader reader(port);
  std::thread publisher([&] {
    while (publishing) {
      std::this_thread::sleep_for(kFrameInterval);
      server.publish(frames::noiseMessage(++published));
    }
  });
  std::atomic<int> parts{0};
  std::thread streamReader([&] {
    try {
      while (publishing) {
        reader.nextPart(2s);
        ++parts;
      }
    } catch (const std::exception&) {
    }
  });
  Tricklers tricklers(port, static_cast<int>(state.range(0)));
  std::this_thread::sleep_for(2 * kTrickleInterval);  // every trickler has started
  const int publishedBefore = published;
  const int partsBefore = parts;
  double largest = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const loopback::RawPeer peer = httpclient::peerFrom("127.0.0.2", port);
    const int status = httpclient::roundTrip(peer, httpclient::getRequest("/state")).status;
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    largest = std::max(largest, took);
    if (status != 200) {
      state.SkipWithError("/state not answered");
      break;
    }
    state.SetIterationTime(took / 1000);
    std::this_thread::sleep_for(100ms);
  }
  const int framesThen = published - publishedBefore;
  const int partsThen = parts - partsBefore;
  publishing = false;
  publisher.join();
  streamReader.join();
  state.counters["max_state_ms"] = largest;
  state.counters["frames"] = framesThen;
  state.counters["parts_missed"] = std::max(0, framesThen - partsThen - 1);
  state.counters["reconnects"] = static_cast<double>(tricklers.reopened());
}

BENCHMARK(BM_StateBesideTricklers)
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
