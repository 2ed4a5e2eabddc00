// Memory that peers can pin: many raw peers connect to the real server
// (headless colours at 20 frames a second) and each sends a frame header and
// all but the last byte of the frame it announces, then holds. Reports the
// server's RSS growth while they hold ("rss_growth_mb"), and the frames that
// a good viewer received from before they came until 3 s after they sent,
// against the frames the rate gives in that time ("good_frames" of
// "expected_frames"). The first run, with no peers, is the
// baseline.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.hpp"
#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kFps = 20;
constexpr auto kWatched = 3s;

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Sends the header of a frame of length bytes and all but its last byte;
// false when the server closed the connection first.
bool holdPartialFrame(const loopback::RawPeer& peer, std::uint32_t length) {
  try {
    peer.sendAll(loopback::header(length));
    peer.sendAll(loopback::Bytes(length - 1, 0x55));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void BM_PeersHoldingPartialFrames(benchmark::State& state) {
  raiseDescriptorLimit();
  const auto peers = static_cast<std::size_t>(state.range(0));
  const auto length = static_cast<std::uint32_t>(state.range(1));
  double growth = 0;
  double goodFrames = 0;
  double expected = 0;
  double held = 0;
  for (auto _ : state) {
    harness::HeadlessServer server({"--fps", std::to_string(kFps)});
    if (!server.started()) {
      state.SkipWithError("the server did not start");
      return;
    }
    const benchpeers::CountingViewer good(server.port());
    harness::waitUntil([&] { return good.frames() >= 2; }, harness::kPromptly);
    const long framesBefore = good.frames();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t before = harness::processMemory(server.process().pid(), "VmRSS");
    std::vector<loopback::RawPeer> holders;
    std::size_t holding = 0;
    for (std::size_t n = 0; n < peers; ++n) {
      holders.emplace_back(server.port());
      holding += holdPartialFrame(holders.back(), length);
    }
    std::this_thread::sleep_for(kWatched);
    const std::size_t after = harness::processMemory(server.process().pid(), "VmRSS");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    growth = (static_cast<double>(after) - static_cast<double>(before)) / (1 << 20);
    goodFrames = static_cast<double>(good.frames() - framesBefore);
    expected = kFps * seconds;
    held = static_cast<double>(holding);
    server.stop(SIGTERM);
  }
  state.counters["rss_growth_mb"] = growth;
  state.counters["good_frames"] = goodFrames;
  state.counters["expected_frames"] = expected;
  state.counters["peers_sent_all"] = held;
}

BENCHMARK(BM_PeersHoldingPartialFrames)
    ->Args({0, 1})
    ->Args({1000, 64 * 1024})
    ->Args({40, 32 * 1024 * 1024})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
