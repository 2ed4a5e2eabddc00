// One repaint of the frame server, step by step: the JPEG encoding, the
// viewer's decoding, the broadcast to raw viewers on the loopback, and the
// whole road from repaint to a viewer endpoint's decoded image.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "bench_peers.hpp"
#include "encoding/pack.hpp"
#include "harness.hpp"
#include "imaging/PackImage.hpp"
#include "networking/Buffer.hpp"
#include "networking/TCPClient.hpp"
#include "networking/TCPServer.hpp"

namespace {

using encoding::Bytearray;
using encoding::Packer;
using networking::Buffer;
using networking::ClientData;

constexpr int kChunkSize = 2048;

cv::Mat frame(int seed) {
  cv::RNG rng(static_cast<uint64_t>(seed));
  return cv::Mat(480, 640, CV_8UC3,
                 cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)));
}

void BM_EncodeFrame(benchmark::State& state) {
  const cv::Mat image = frame(1);
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytearray packed = Packer::pack(image);
    size = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMillisecond);

void BM_DecodeFrame(benchmark::State& state) {
  const Bytearray packed = Packer::pack(frame(1));
  for (auto _ : state) {
    auto [next, value] = Packer::unpack(packed, 0);
    benchmark::DoNotOptimize(value.value<cv::Mat>().data);
  }
}
BENCHMARK(BM_DecodeFrame)->Unit(benchmark::kMillisecond);

// The baseline for BM_DecodeFrame: the same stream through OpenCV's decoder,
// which the codec used before it had a bounded, cancellable decoder of its own.
void BM_DecodeFrameWithImdecode(benchmark::State& state) {
  const Bytearray packed = Packer::pack(frame(1));
  const cv::_InputArray stream(packed.data() + 8, static_cast<int>(packed.size() - 8));
  for (auto _ : state) {
    const cv::Mat image = cv::imdecode(stream, cv::IMREAD_ANYCOLOR);
    benchmark::DoNotOptimize(image.data);
  }
}
BENCHMARK(BM_DecodeFrameWithImdecode)->Unit(benchmark::kMillisecond);

void BM_BroadcastFrame(benchmark::State& state) {
  const Buffer message(Packer::pack(frame(1)));
  std::vector<std::unique_ptr<benchpeers::CountingViewer>> viewers;
  {
    benchpeers::FrameServer server;
    for (int n = 0; n < state.range(0); ++n) {
      viewers.push_back(std::make_unique<benchpeers::CountingViewer>(server.port()));
    }
    server.awaitViewers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
      server.endpoint().broadcast(message);
    }
  }
  viewers.clear();
  state.counters["viewers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_BroadcastFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

// A viewer endpoint that decodes every image on its receive thread and
// counts them.
class DecodingViewer : private networking::TCPClientAbstraction {
 public:
  explicit DecodingViewer(int port) : TCPClientAbstraction(kChunkSize) {
    initialize("127.0.0.1", port);
    passiveReceive([this](int, Buffer buffer) { _decode(buffer); });
  }
  ~DecodingViewer() { finalize(); }

  // Waits until more than seen images have been decoded; returns their number.
  int awaitImageAfter(int seen) {
    std::unique_lock<std::mutex> lock(_mutex);
    _decodedMore.wait(lock, [&] { return _decoded > seen; });
    return _decoded;
  }

 private:
  void _decode(const Buffer& buffer) {
    const Bytearray bytes(buffer.data(), buffer.data() + buffer.length());
    auto [next, value] = Packer::unpack(bytes, 0);
    benchmark::DoNotOptimize(value.value<cv::Mat>().data);
    {
      const std::lock_guard<std::mutex> lock(_mutex);
      ++_decoded;
    }
    _decodedMore.notify_one();
  }

  std::mutex _mutex;
  std::condition_variable _decodedMore;
  int _decoded = 0;
};

// Repaint, JPEG encoding, broadcast, framed transfer, decoding on the
// viewer's receive thread: what a repaint takes to reach a viewer's image.
void BM_RepaintToDecodedImage(benchmark::State& state) {
  benchpeers::FrameServer server;
  DecodingViewer viewer(server.port());
  server.awaitViewers(1);
  cv::Mat image = frame(1);
  cv::RNG rng(12345);
  int decoded = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    image.setTo(cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)));
    server.endpoint().broadcast(Buffer(Packer::pack(image)));
    decoded = viewer.awaitImageAfter(decoded);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_RepaintToDecodedImage)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
