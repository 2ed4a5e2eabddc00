// The real server with the sources users have: the frame rate of a 1080p
// source at 30 and 60 frames per second, progressive q90, with 1, 2, 4 and 8
// encoders; the server's processor time for a 720p30 Motion JPEG file with
// its JPEG streams passed through against encoded again, at many viewers;
// and the latency that passing another server's HTTP stream through adds.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "bench_peers.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "imaging/PackImage.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kVideoFrames = 40;
// A video longer than a latency run, so that every frame it sends is one of
// a kind.
constexpr int kDistinctVideoFrames = 180;
constexpr auto kWarmUp = milliseconds(1000);
constexpr auto kMeasured = std::chrono::seconds(3);

// A Motion JPEG video of count camera-like frames at fps, written once per
// shape.
const std::string& videoFile(cv::Size size, double fps, int count = kVideoFrames) {
  static harness::TemporaryFolder folder;
  static std::map<std::tuple<int, double, int>, std::string> paths;
  const auto key = std::make_tuple(size.height, fps, count);
  auto found = paths.find(key);
  if (found == paths.end()) {
    std::vector<cv::Mat> frames;
    for (int n = 0; n < count; ++n) {
      frames.push_back(harness::texturedFrame(size, cv::Scalar(30, 140, 220), n));
    }
    const std::string path = folder / ("video" + std::to_string(size.height) + "-" +
                                       std::to_string(fps) + "-" + std::to_string(count) + ".avi");
    harness::writeVideo(path, frames, fps);
    found = paths.emplace(key, path).first;
  }
  return found->second;
}

// Seconds of processor time that process pid has used, user and system.
double processorSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skipped;
  for (int n = 3; n < 14; ++n) {
    fields >> skipped;
  }
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Many raw viewers on one thread: each connection's bytes are read and
// dropped, and counted.
class ManyViewers {
 public:
  ManyViewers(int port, int count) : _epoll(epoll_create1(0)) {
    for (int n = 0; n < count; ++n) {
      _peers.push_back(std::make_unique<loopback::RawPeer>(port));
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = _peers.back()->fd();
      epoll_ctl(_epoll, EPOLL_CTL_ADD, event.data.fd, &event);
    }
    _thread = std::thread([this] { _read(); });
  }
  ~ManyViewers() {
    _stopping = true;
    _thread.join();
    close(_epoll);
  }
  long long bytes() const { return _bytes; }

 private:
  void _read() {
    std::vector<epoll_event> events(256);
    std::vector<char> scratch(1 << 16);
    while (!_stopping) {
      const int ready = epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), 50);
      for (int n = 0; n < ready; ++n) {
        const ssize_t got =
            read(events[static_cast<std::size_t>(n)].data.fd, scratch.data(), scratch.size());
        if (got > 0) {
          _bytes += got;
        } else {
          epoll_ctl(_epoll, EPOLL_CTL_DEL, events[static_cast<std::size_t>(n)].data.fd, nullptr);
        }
      }
    }
  }

  const int _epoll;
  std::vector<std::unique_ptr<loopback::RawPeer>> _peers;
  std::atomic<long long> _bytes{0};
  std::atomic<bool> _stopping{false};
  std::thread _thread;
};

// The real server, headless, streaming a 1080p video of the rate given,
// progressive q90, to TCP viewers with the encoders given (0: the video's
// own JPEG streams passed through, no encoding: the rate that sending alone
// allows). Args: source rate, encoders, viewers. Counters: the slowest viewer's frame rate, that
// rate against the source's, the rate at which the server published frames
// (its /state figure), and the share it dropped for a newer frame.
void BM_EncodersAt1080p(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const std::string encoders = std::to_string(state.range(1));
  const int viewers = static_cast<int>(state.range(2));
  double droppedShare = 0;
  double serverRate = 0;
  double slowest = 0;
  for (auto _ : state) {
    std::vector<std::string> options{"--source", videoFile({1920, 1080}, rate), "--http", "0"};
    if (state.range(1) == 0) {
      options.push_back("--passthrough");
    } else {
      options.insert(options.end(), {"--quality", "90", "--encoders", encoders});
    }
    harness::HeadlessServer server(options);
    if (!server.started()) {
      state.SkipWithError("the server did not start");
      return;
    }
    const int httpPort = harness::printedHttpPort(server.process());
    const benchpeers::CountingViewers peers(server.port(), viewers);
    slowest = peers.slowestRate(kWarmUp, kMeasured);
    const auto figures = nlohmann::json::parse(httpclient::get(httpPort, "/state").body);
    serverRate = figures["framesPerSecond"].get<double>();
    const auto& paths = figures["framePaths"];
    const double dropped = paths["dropped"].get<double>();
    droppedShare =
        dropped / (dropped + paths["encoded"].get<double>() + paths["passedThrough"].get<double>());
    server.stop(SIGTERM);
  }
  state.counters["fps"] = slowest;
  state.counters["of_source_rate"] = slowest / rate;
  state.counters["dropped_share"] = droppedShare;
  state.counters["server_fps"] = serverRate;
}
BENCHMARK(BM_EncodersAt1080p)
    ->ArgNames({"rate", "encoders", "viewers"})
    ->ArgsProduct({{30, 60}, {1, 2, 4, 8}, {100}})
    ->Args({60, 0, 100})
    ->Args({60, 8, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The server's processor time per second for a 720p30 Motion JPEG file
// streamed to many viewers, its JPEG streams passed through (1) or decoded
// and encoded again (0). Args: passthrough, viewers. Counters: the share of
// a core the server used, and the bytes per second the viewers read.
void BM_PassthroughCpu(benchmark::State& state) {
  const bool passthrough = state.range(0) != 0;
  const int viewers = static_cast<int>(state.range(1));
  std::vector<std::string> options{"--source", videoFile({1280, 720}, 30), "--quality", "90"};
  if (passthrough) {
    options.push_back("--passthrough");
  }
  double share = 0;
  double bytesPerSecond = 0;
  for (auto _ : state) {
    harness::HeadlessServer server(options);
    if (!server.started()) {
      state.SkipWithError("the server did not start");
      return;
    }
    ManyViewers peers(server.port(), viewers);
    std::this_thread::sleep_for(kWarmUp);
    const double cpuBefore = processorSeconds(server.process().pid());
    const long long bytesBefore = peers.bytes();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasured);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    share = (processorSeconds(server.process().pid()) - cpuBefore) / seconds;
    bytesPerSecond = static_cast<double>(peers.bytes() - bytesBefore) / seconds;
    server.stop(SIGTERM);
  }
  state.counters["cpu_cores"] = share;
  state.counters["viewer_bytes_per_s"] = bytesPerSecond;
}
BENCHMARK(BM_PassthroughCpu)
    ->ArgNames({"passthrough", "viewers"})
    ->ArgsProduct({{0, 1}, {100, 1000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Another server's HTTP stream of a 720p30 video file passed through: the
// time from the part's arrival at a reader of that stream to the last byte of
// the same JPEG stream at a TCP viewer of the server that reads it. Counters:
// median and 99th percentile, in milliseconds.
void BM_HttpSourceLatency(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    harness::HeadlessServer upstream({"--source", videoFile({1280, 720}, 30, kDistinctVideoFrames),
                                      "--passthrough", "--http", "0"});
    if (!upstream.started()) {
      state.SkipWithError("the upstream server did not start");
      return;
    }
    const int httpPort = harness::printedHttpPort(upstream.process());
    harness::HeadlessServer server({"--source",
                                    "http://127.0.0.1:" + std::to_string(httpPort) + "/stream.mjpg",
                                    "--passthrough"});
    if (!server.started()) {
      state.SkipWithError("the server did not start");
      return;
    }
    std::mutex mutex;
    std::unordered_map<std::string, Clock::time_point> sentAt;  // JPEG stream -> latest arrival
    std::atomic<bool> stopping{false};
    std::thread direct([&] {
      httpclient::StreamReader reader(httpPort);
      while (!stopping) {
        const std::string jpeg = reader.nextPart();
        const auto now = Clock::now();
        const std::lock_guard<std::mutex> lock(mutex);
        sentAt[jpeg] = now;
      }
    });
    std::vector<int> frameSize;
    const loopback::RawPeer viewer = server.connect(frameSize);
    const auto measured = Clock::now() + kWarmUp;
    const auto end = measured + kMeasured;
    while (Clock::now() < end) {
      const encoding::Bytearray payload = viewer.receiveFrame(milliseconds(2000));
      const auto now = Clock::now();
      const std::string jpeg(payload.begin() + encoding::kImageMessageHead, payload.end());
      const std::lock_guard<std::mutex> lock(mutex);
      const auto found = sentAt.find(jpeg);
      if (found != sentAt.end() && now > measured) {
        latencies.push_back(std::chrono::duration<double, std::milli>(now - found->second).count());
      }
    }
    stopping = true;
    direct.join();
  }
  if (latencies.empty()) {
    state.SkipWithError("no frame matched");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["frames"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_HttpSourceLatency)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
