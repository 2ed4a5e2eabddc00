// The server's live road for camera-like frames: JPEG encoding at 720p and
// 1080p, progressive and baseline; reading a video file's frames; the
// sustained frame rate of the real server for a video file with one and ten
// viewers, next to the rate its capture and encoding alone would allow; and
// one turn of the window loop.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "CaptureThread.hpp"
#include "VideoSource.hpp"
#include "bench_peers.hpp"
#include "display/Window.hpp"
#include "encoding/pack.hpp"
#include "harness.hpp"
#include "imaging/PackImage.hpp"
#include "posix/StopRequests.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A video that states a rate no server reaches: its pace never binds.
constexpr double kUnboundedRate = 500;
constexpr int kVideoFrames = 40;
// How long the sustained rate is measured, after a warm-up.
constexpr auto kWarmUp = std::chrono::milliseconds(700);
constexpr auto kMeasured = std::chrono::seconds(3);

cv::Size sizeOf(int64_t height) {
  return height == 720 ? cv::Size(1280, 720) : cv::Size(1920, 1080);
}

cv::Mat cameraFrame(int64_t height, int seed = 1) {
  return harness::texturedFrame(sizeOf(height), cv::Scalar(30, 140, 220), seed);
}

// A Motion JPEG video of camera-like frames, written once per size.
const std::string& videoFile(int64_t height) {
  static harness::TemporaryFolder folder;
  static std::map<int64_t, std::string> paths;
  auto found = paths.find(height);
  if (found == paths.end()) {
    std::vector<cv::Mat> frames;
    for (int n = 0; n < kVideoFrames; ++n) {
      frames.push_back(cameraFrame(height, n));
    }
    const std::string path = folder / ("video" + std::to_string(height) + ".avi");
    harness::writeVideo(path, frames, kUnboundedRate);
    found = paths.emplace(height, path).first;
  }
  return found->second;
}

void setEncoding(bool progressive) {
  encoding::jpegEncoding() = {90, progressive};
}

// Args: frame height (720 or 1080), progressive (1) or baseline (0).
void BM_EncodeJpeg(benchmark::State& state) {
  const cv::Mat frame = cameraFrame(state.range(0));
  setEncoding(state.range(1) != 0);
  std::size_t size = 0;
  for (auto _ : state) {
    const encoding::Bytearray packed = encoding::Packer::pack(frame);
    size = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  setEncoding(true);
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeJpeg)
    ->ArgNames({"height", "progressive"})
    ->Args({720, 1})
    ->Args({720, 0})
    ->Args({1080, 1})
    ->Args({1080, 0})
    ->Unit(benchmark::kMillisecond);

// Reading and decoding one frame of a Motion JPEG video: the capture side.
void BM_CaptureVideoFrame(benchmark::State& state) {
  VideoSource video(VideoSource::Kind::File, videoFile(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(video.next().data);
  }
}
BENCHMARK(BM_CaptureVideoFrame)
    ->ArgName("height")
    ->Arg(720)
    ->Arg(1080)
    ->Unit(benchmark::kMillisecond);

// Milliseconds that capture and encoding of one frame take on one thread.
double captureAndEncodeMs(int64_t height, bool progressive) {
  VideoSource video(VideoSource::Kind::File, videoFile(height));
  setEncoding(progressive);
  constexpr int kFrames = 60;
  const auto start = Clock::now();
  for (int n = 0; n < kFrames; ++n) {
    benchmark::DoNotOptimize(encoding::Packer::pack(video.next()).data());
  }
  setEncoding(true);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kFrames;
}

// The real server, headless, streaming a 720p video as fast as it can.
// Args: viewers, progressive (1) or baseline (0). Counters: the frame rate
// of the slowest viewer, and that rate against the one that capture and
// encoding alone allow (1: bound by them; well below 1: by sending).
void BM_ServerSustainedRate(benchmark::State& state) {
  constexpr int64_t kHeight = 720;
  const int viewers = static_cast<int>(state.range(0));
  const bool progressive = state.range(1) != 0;
  std::vector<std::string> options{"--source", videoFile(kHeight)};
  if (!progressive) {
    options.push_back("--baseline");
  }
  const double serialMs = captureAndEncodeMs(kHeight, progressive);
  double slowest = 0;
  for (auto _ : state) {
    harness::HeadlessServer server(options);
    if (!server.started()) {
      state.SkipWithError("the server did not start");
      return;
    }
    const benchpeers::CountingViewers peers(server.port(), viewers);
    slowest = peers.slowestRate(kWarmUp, kMeasured);
    server.stop(SIGTERM);
  }
  state.counters["fps"] = slowest;
  state.counters["capture_encode_ms"] = serialMs;
  state.counters["of_serial_rate"] = slowest * serialMs / 1000.0;
}
BENCHMARK(BM_ServerSustainedRate)
    ->ArgNames({"viewers", "progressive"})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One turn of the server's window loop under a virtual display while the
// capture thread streams a 720p video at 30 frames per second to ten
// viewers: showing the latest frame when it is new, the 1 ms key poll and
// the stop check. Counters: the longest turn and the 99th percentile, and
// the median and 99th percentile of the turns that showed a new frame.
void BM_WindowTurnWhileStreaming(benchmark::State& state) {
  constexpr int64_t kHeight = 720;
  constexpr double kRate = 30;
  constexpr int kViewers = 10;
  // One display and window for every run: the window back end keeps its
  // display connection for the whole process.
  static const harness::VirtualDisplay display;
  static const DisplayConnection connection;
  static LatestImageWindow window("bench window", connection);
  posix::StopRequests stop;
  setEncoding(state.range(0) != 0);
  std::vector<std::unique_ptr<benchpeers::CountingViewer>> viewers;
  std::vector<double> turns;
  std::vector<double> showing;  // the turns that showed a new frame
  {
    benchpeers::FrameServer server;
    for (int n = 0; n < kViewers; ++n) {
      viewers.push_back(std::make_unique<benchpeers::CountingViewer>(server.port()));
    }
    server.awaitViewers(kViewers);
    auto video = std::make_unique<VideoSource>(VideoSource::Kind::File, videoFile(kHeight));
    SourceFrame first{video->next(), nullptr, {}};
    const CaptureThread capture(
        std::move(video), std::move(first), kRate, false,
        [&server](const SourceFrame& frame) {
          server.endpoint().broadcast(
              std::make_shared<const networking::Buffer>(encoding::Packer::pack(frame.image)));
        },
        [](const std::string&) {});
    const unsigned char* shown = nullptr;
    for (auto _ : state) {
      const auto start = Clock::now();
      const cv::Mat latest = capture.latest();
      window.show(latest);
      benchmark::DoNotOptimize(quitKeyPressed(connection));
      benchmark::DoNotOptimize(stop.requested());
      const double turn = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      turns.push_back(turn);
      if (latest.data != shown) {
        showing.push_back(turn);
        shown = latest.data;
      }
    }
  }
  viewers.clear();
  setEncoding(true);
  std::sort(turns.begin(), turns.end());
  state.counters["longest_ms"] = turns.back();
  state.counters["p99_ms"] = turns[turns.size() * 99 / 100];
  std::sort(showing.begin(), showing.end());
  state.counters["showing_median_ms"] = showing.empty() ? 0 : showing[showing.size() / 2];
  state.counters["showing_p99_ms"] = showing.empty() ? 0 : showing[showing.size() * 99 / 100];
}
BENCHMARK(BM_WindowTurnWhileStreaming)
    ->ArgName("progressive")
    ->Arg(1)
    ->Arg(0)
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
