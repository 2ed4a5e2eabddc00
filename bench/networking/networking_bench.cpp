// Loopback figures for the networking module: message throughput through the
// endpoints beside a plain send/recv loop with the same chunk size, the time
// of one broadcast to many viewers, and the CPU time of idle endpoints.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "networking/TCPClient.hpp"
#include "networking/TCPServer.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;

constexpr int kChunkSize = 2048;

// A server endpoint with one connected client endpoint; the server's socket
// for the client is known once the connection callback has run.
struct EndpointPair {
  EndpointPair() : server(kChunkSize), client(kChunkSize) {
    server.initialize("", port.port());
    server.listenToClients([this](networking::ClientData entry) {
      clientSocket = std::get<0>(entry);
      return true;
    });
    client.initialize("127.0.0.1", port.port());
    waitUntil([this] { return server.clients() == 1; });
  }
  ~EndpointPair() {
    client.finalize();
    server.finalize();
  }
  PortReservation port;
  networking::TCPServerAbstraction server;
  networking::TCPClientAbstraction client;
  std::atomic<int> clientSocket{-1};
};

// sendTo on a sender thread, receive on the benchmark's thread, one message
// per iteration.
void BM_EndpointThroughput(benchmark::State& state) {
  const Buffer message(pattern(static_cast<std::size_t>(state.range(0))));
  auto pair = std::make_unique<EndpointPair>();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done) {
      pair->server.sendTo(pair->clientSocket, message);
    }
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(pair->client.receive().data());
  }
  done = true;
  pair->client.finalize();  // ends a send blocked on the full connection
  sender.join();
  pair.reset();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sendChunked(int socket, const unsigned char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t chunk = std::min<std::size_t>(size - done, kChunkSize);
    const ssize_t count = ::send(socket, data + done, chunk, MSG_NOSIGNAL);
    if (count <= 0) {
      return;
    }
    done += static_cast<std::size_t>(count);
  }
}

bool receiveChunked(int socket, unsigned char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t chunk = std::min<std::size_t>(size - done, kChunkSize);
    const ssize_t count = recv(socket, data + done, chunk, 0);
    if (count <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// The same framing by hand: blocking send and recv calls of at most 2048
// bytes, into a buffer allocated once.
void BM_PlainThroughput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes message = frame(pattern(size));
  Bytes received(size + networking::kFrameHeaderSize);
  auto [near, far] = loopbackPair();
  std::atomic<bool> done{false};
  std::thread sender([&, socket = far.fd()] {
    while (!done) {
      sendChunked(socket, message.data(), message.size());
    }
  });
  for (auto _ : state) {
    receiveChunked(near.fd(), received.data(), received.size());
    benchmark::DoNotOptimize(received.data());
  }
  done = true;
  near.reset();
  sender.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_EndpointThroughput)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();
BENCHMARK(BM_PlainThroughput)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();

// Reads and discards whatever arrives on the viewers' sockets until stopped.
class Drain {
 public:
  explicit Drain(const std::vector<RawPeer>& viewers)
      : _thread([this, &viewers] { run(viewers); }) {}
  ~Drain() {
    _stop = true;
    _thread.join();
  }

 private:
  void run(const std::vector<RawPeer>& viewers) {
    std::vector<pollfd> fds;
    for (const RawPeer& viewer : viewers) {
      fds.push_back({viewer.fd(), POLLIN, 0});
    }
    std::vector<unsigned char> scratch(1 << 16);
    while (!_stop) {
      if (poll(fds.data(), fds.size(), 50) <= 0) {
        continue;
      }
      for (const pollfd& fd : fds) {
        if (fd.revents != 0) {
          recv(fd.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        }
      }
    }
  }
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// One broadcast of 100 KiB per iteration, to every connected viewer.
void BM_Broadcast(benchmark::State& state) {
  raiseDescriptorLimit();
  const auto viewerCount = static_cast<int>(state.range(0));
  PortReservation port;
  networking::TCPServerAbstraction server(kChunkSize);
  server.initialize("", port.port());
  server.listenToClients([](networking::ClientData) { return true; });
  std::vector<RawPeer> viewers(static_cast<std::size_t>(viewerCount));
  for (int i = 0; i < viewerCount; ++i) {
    viewers[static_cast<std::size_t>(i)].connectTo(port.port());
    waitUntil([&] { return server.clients() == i + 1; });
  }
  const Buffer message(pattern(100 << 10));
  {
    const Drain drain(viewers);
    for (auto _ : state) {
      server.broadcast(message);
    }
  }
  state.counters["viewers"] = server.clients();
  server.finalize();
  state.SetBytesProcessed(state.iterations() * (100 << 10) * viewerCount);
}

BENCHMARK(BM_Broadcast)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double processCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

constexpr std::chrono::seconds kIdleWindow{2};

// The process's CPU time over the idle window, while this thread sleeps.
void measureIdle(benchmark::State& state) {
  for (auto _ : state) {
    const double before = processCpuMilliseconds();
    std::this_thread::sleep_for(kIdleWindow);
    state.counters["cpu_ms"] = processCpuMilliseconds() - before;
  }
}

// A server endpoint with its accept and receive threads and one viewer.
void BM_IdleServerCpu(benchmark::State& state) {
  PortReservation port;
  networking::TCPServerAbstraction server(kChunkSize);
  server.initialize("", port.port());
  server.passiveReceive([](networking::ClientData, Buffer) {});
  server.listenToClients([](networking::ClientData) { return true; });
  RawPeer viewer(port.port());
  waitUntil([&] { return server.clients() == 1; });
  measureIdle(state);
  server.finalize();
}

// A client endpoint with its receive thread, connected to a silent server.
void BM_IdleClientCpu(benchmark::State& state) {
  const RawListener listener;
  networking::TCPClientAbstraction client(kChunkSize);
  client.initialize("127.0.0.1", listener.port());
  const RawPeer server = listener.accept();
  client.passiveReceive([](int, Buffer) {});
  measureIdle(state);
  client.finalize();
}

BENCHMARK(BM_IdleServerCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleClientCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
