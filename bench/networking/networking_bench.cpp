// Loopback figures for the networking module, each beside a plain blocking
// loop measured in the same run, with a table of ratios at the end:
//   fan-out of 100 KiB frames as fast as the viewers take them, to 1 to 1,000
//     viewers read with epoll on four threads: delivered MB/s and the sender's
//     CPU seconds per GB, without the viewers' threads and the driver's own
//     pacing (the plain loop: one blocking send per viewer);
//   the same with 10 % of the viewers reading at a tenth of the stream's rate;
//   frame latency, broadcast call to the last byte at each viewer;
//   16 MiB and 1 KiB messages through sendTo and receive (the plain loop:
//     send and recv calls of at most 64 KiB);
//   the CPU time of idle endpoints.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "networking/TCPClient.hpp"
#include "networking/TCPServer.hpp"
#include "support.hpp"

namespace {

using namespace nettest;
using networking::Buffer;
using std::chrono::steady_clock;

constexpr int kChunkSize = 2048;
constexpr std::size_t kFanOutFrame = 100 << 10;
// How far a sender that only queues runs ahead of the viewers, so that the
// socket buffers stay full while the reactors wait to be scheduled. With
// the latest frame winning, a frame sent while the one before has not started
// replaces it; the runs count such skips.
constexpr std::uint32_t kRunAhead = 8;
constexpr std::chrono::milliseconds kWarmUp{300};
constexpr std::chrono::milliseconds kMeasure{1500};

// ---------------------------------------------------------------- figures

// What one run measured, kept for the table of ratios.
struct Figures {
  double megabytesPerSecond = 0;
  double cpuSecondsPerGigabyte = 0;
  double latencyP50Us = 0;
  double latencyP99Us = 0;
  double broadcastP99Us = 0;
  double broadcastMaxUs = 0;
  double cpuMilliseconds = 0;
  double skippedPerViewer = 0;  // frames replaced before they started, per viewer
  // Frames completed by a throttled viewer: their ages, send call to last byte.
  double ageP50Us = 0;
  double ageP99Us = 0;
  double ageMaxUs = 0;
  double ageFirstThirdUs = 0;  // mean over the first third of the run's frames
  double ageLastThirdUs = 0;   // and over the last third
  double framesCompleted = 0;
};

std::map<std::string, Figures>& results() {
  static std::map<std::string, Figures> figures;
  return figures;
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double threadCpuSeconds(std::thread& thread) {
  clockid_t clock{};
  timespec now{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &now) != 0) {
    return 0;
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double thisThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) {
    return 0;
  }
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(at), samples.end());
  return samples[at];
}

std::int64_t nanosecondsNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             steady_clock::now().time_since_epoch())
      .count();
}

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A frame's payload: its number in the first four bytes, then a pattern.
void stamp(unsigned char* payload, std::uint32_t number) {
  payload[0] = static_cast<unsigned char>(number >> 24);
  payload[1] = static_cast<unsigned char>(number >> 16);
  payload[2] = static_cast<unsigned char>(number >> 8);
  payload[3] = static_cast<unsigned char>(number);
}

// ---------------------------------------------------------------- viewers

// Viewers on kReaderThreads epoll threads (viewer i on thread i mod
// kReaderThreads), so that reading is not what limits a sender that writes
// from several threads. Every frame on their sockets has the same size; each
// viewer counts bytes and whole frames and notes the number of the last whole
// frame and when it completed. Throttled viewers are read on a 10 ms tick, at
// most their budget per tick; the age of each frame they complete (send call
// to last byte) is kept.
class Viewers {
 public:
  static constexpr std::size_t kReaderThreads = 4;

  Viewers(std::vector<Socket> sockets, std::size_t payloadSize, std::size_t throttled,
          double throttledBytesPerSecond)
      : _sockets(std::move(sockets)),
        _frameSize(payloadSize + kHeaderSize),
        _state(_sockets.size()),
        _throttled(throttled),
        _budgetPerTick(static_cast<std::size_t>(throttledBytesPerSecond / 100.0) + 1),
        _sentAt(kRing),
        _atSlowest(_sockets.size() - throttled),
        _readers(std::min(kReaderThreads, std::max<std::size_t>(_sockets.size(), 1))) {
    for (std::size_t r = 0; r < _readers.size(); ++r) {
      _readers[r].thread = std::thread([this, r] { run(r); });
    }
  }
  ~Viewers() {
    _stop = true;
    for (Reader& reader : _readers) {
      reader.thread.join();
    }
  }
  Viewers(const Viewers&) = delete;
  Viewers& operator=(const Viewers&) = delete;

  // Called by the sender before a frame leaves.
  void sending(std::uint32_t number) { _sentAt[number % kRing] = nanosecondsNow(); }
  // Waits until every viewer that keeps up has completed a frame numbered
  // number or later; false after the deadline.
  bool waitForAll(std::uint32_t number, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _progress.wait_for(lock, deadline, [&] { return _slowest >= number; });
  }
  // Waits for any viewer that keeps up to complete a frame, at most limit.
  void waitForProgress(std::chrono::microseconds limit) {
    std::unique_lock<std::mutex> lock(_mutex);
    const std::uint64_t seen = _completions;
    _progress.wait_for(lock, limit, [&] { return _completions != seen; });
  }
  std::uint64_t bytesKeepingUp() const {
    std::uint64_t total = 0;
    for (const Reader& reader : _readers) {
      total += reader.bytesKeepingUp;
    }
    return total;
  }
  double readerCpuSeconds() {
    double total = 0;
    for (Reader& reader : _readers) {
      total += threadCpuSeconds(reader.thread);
    }
    return total;
  }
  void recordLatencies(bool on) {
    std::lock_guard<std::mutex> lock(_mutex);
    _recording = on;
  }
  std::vector<double> latenciesUs() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _latenciesUs;
  }
  // Ages of the frames that throttled viewers completed while recording, in
  // the order of completion.
  std::vector<double> throttledAgesUs() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _throttledAgesUs;
  }

 private:
  static constexpr std::size_t kRing = 1 << 16;

  struct State {
    std::size_t position = 0;  // in the current frame
    unsigned char number[4] = {};
    std::int64_t lastNumber = -1;
  };
  struct Reader {
    std::atomic<std::uint64_t> bytesKeepingUp{0};
    std::thread thread;
  };

  bool keepsUp(std::size_t viewer) const { return viewer >= _throttled; }

  void run(std::size_t r) {
    const std::size_t step = _readers.size();
    Socket pollSet(epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = _throttled; i < _sockets.size(); ++i) {
      if (i % step == r) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(pollSet.fd(), EPOLL_CTL_ADD, _sockets[i].fd(), &event);
      }
    }
    std::vector<unsigned char> scratch(1 << 18);
    std::vector<epoll_event> events(256);
    auto nextTick = steady_clock::now();
    while (!_stop) {
      const int ready = epoll_wait(pollSet.fd(), events.data(), static_cast<int>(events.size()),
                                   _throttled > 0 ? 10 : 50);
      for (int e = 0; e < ready; ++e) {
        read(_readers[r], static_cast<std::size_t>(events[static_cast<std::size_t>(e)].data.u64),
             scratch, scratch.size());
      }
      if (_throttled > 0 && steady_clock::now() >= nextTick) {
        nextTick += std::chrono::milliseconds(10);
        for (std::size_t i = r; i < _throttled; i += step) {
          read(_readers[r], i, scratch, _budgetPerTick);
        }
      }
    }
  }

  void read(Reader& reader, std::size_t viewer, std::vector<unsigned char>& scratch,
            std::size_t most) {
    const ssize_t count =
        recv(_sockets[viewer].fd(), scratch.data(), std::min(most, scratch.size()), MSG_DONTWAIT);
    if (count <= 0) {
      return;
    }
    State& state = _state[viewer];
    const auto size = static_cast<std::size_t>(count);
    for (std::size_t offset = 0; offset < size;) {
      const std::size_t take = std::min(size - offset, _frameSize - state.position);
      // The frame number: payload bytes 0 to 3.
      for (std::size_t at = std::max(state.position, kHeaderSize);
           at < std::min(state.position + take, kHeaderSize + 4); ++at) {
        state.number[at - kHeaderSize] = scratch[offset + at - state.position];
      }
      state.position += take;
      offset += take;
      if (state.position == _frameSize) {
        state.position = 0;
        finish(viewer, state);
      }
    }
    if (keepsUp(viewer)) {
      reader.bytesKeepingUp += size;
    }
  }

  void finish(std::size_t viewer, State& state) {
    const std::uint32_t number = static_cast<std::uint32_t>(state.number[0]) << 24 |
                                 static_cast<std::uint32_t>(state.number[1]) << 16 |
                                 static_cast<std::uint32_t>(state.number[2]) << 8 | state.number[3];
    const std::int64_t now = nanosecondsNow();
    const double ageUs = static_cast<double>(now - _sentAt[number % kRing]) / 1e3;
    std::lock_guard<std::mutex> lock(_mutex);
    if (!keepsUp(viewer)) {
      if (_recording) {
        _throttledAgesUs.push_back(ageUs);
      }
      return;
    }
    ++_completions;
    const std::int64_t before = state.lastNumber;
    state.lastNumber = number;
    if (_recording) {
      _latenciesUs.push_back(ageUs);
    }
    // The slowest number moves only when the last viewer at it moves on.
    if (before == _slowest && --_atSlowest == 0) {
      _slowest = INT64_MAX;
      for (std::size_t i = _throttled; i < _state.size(); ++i) {
        if (_state[i].lastNumber < _slowest) {
          _slowest = _state[i].lastNumber;
          _atSlowest = 0;
        }
        _atSlowest += _state[i].lastNumber == _slowest ? 1u : 0u;
      }
    }
    _progress.notify_all();
  }

  std::vector<Socket> _sockets;
  std::size_t _frameSize;
  std::vector<State> _state;
  std::size_t _throttled;
  std::size_t _budgetPerTick;
  std::vector<std::atomic<std::int64_t>> _sentAt;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::condition_variable _progress;
  bool _recording = false;
  std::vector<double> _latenciesUs;
  std::vector<double> _throttledAgesUs;
  // The lowest number of a last whole frame among the viewers that keep up,
  // and how many are at it.
  std::int64_t _slowest = -1;
  std::size_t _atSlowest;
  std::uint64_t _completions = 0;
  std::vector<Reader> _readers;
};

// ---------------------------------------------------------------- senders

// Sends numbered frames to every viewer; one call per frame.
class Sender {
 public:
  virtual ~Sender() = default;
  // The sockets on the viewers' side, one per viewer.
  virtual std::vector<Socket> connect(std::size_t viewers) = 0;
  // Sends frame number to every viewer; returns how long the call took.
  virtual steady_clock::duration send(std::uint32_t number, const Bytes& payload) = 0;
  // Whether send returns before the bytes are written: the sender then sends
  // frame n once the viewers that keep up have frame n - kRunAhead.
  virtual bool queues() const = 0;
  // Whether a frame sent now would replace one that a viewer has not started.
  virtual bool frameWaiting(std::size_t /*throttled*/) const { return false; }
  // Frames that viewers missed because a newer one replaced them.
  virtual std::uint64_t skipped() const { return 0; }
};

std::vector<Socket> connectViewers(int port, std::size_t count) {
  std::vector<Socket> sockets;
  for (std::size_t i = 0; i < count; ++i) {
    sockets.push_back(RawPeer(port).release());
  }
  return sockets;
}

class EndpointSender : public Sender {
 public:
  EndpointSender() : _server(kChunkSize) { _server.initialize("", _port.port()); }
  ~EndpointSender() override { _server.finalize(); }
  std::vector<Socket> connect(std::size_t viewers) override {
    _server.listenToClients([](networking::ClientData) { return true; });
    std::vector<Socket> sockets = connectViewers(_port.port(), viewers);
    waitUntil([&] { return _server.clients() == static_cast<int>(viewers); });
    return sockets;
  }
  steady_clock::duration send(std::uint32_t number, const Bytes& payload) override {
    const std::shared_ptr<Buffer>& frame = _freeFrame(payload);
    stamp(frame->data(), number);
    const auto start = steady_clock::now();
    _server.broadcast(std::shared_ptr<const Buffer>(frame));
    return steady_clock::now() - start;
  }
  bool queues() const override { return true; }
  // Whether a viewer that keeps up (all but the first throttled ones) still
  // has a frame that it has not started: less than a whole frame is queued
  // for each of them otherwise.
  bool frameWaiting(std::size_t throttled) const override {
    const std::vector<networking::ViewerStats> stats = _server.viewerStats();
    return std::any_of(stats.begin() + static_cast<long>(std::min(throttled, stats.size())),
                       stats.end(), [](const networking::ViewerStats& viewer) {
                         return viewer.bytesQueued >= kHeaderSize + kFanOutFrame;
                       });
  }
  std::uint64_t skipped() const override {
    std::uint64_t total = 0;
    for (const networking::ViewerStats& viewer : _server.viewerStats()) {
      total += viewer.framesSkipped;
    }
    return total;
  }

 private:
  // A frame that no viewer holds any more, from a pool that grows as needed:
  // like the plain loop, the sender fills its frames once and then only
  // stamps their numbers.
  const std::shared_ptr<Buffer>& _freeFrame(const Bytes& payload) {
    for (const std::shared_ptr<Buffer>& frame : _pool) {
      if (frame.use_count() == 1 && frame->length() == static_cast<int>(payload.size())) {
        std::atomic_thread_fence(std::memory_order_acquire);
        return frame;
      }
    }
    _pool.push_back(std::make_shared<Buffer>(payload));
    return _pool.back();
  }

  PortReservation _port;
  networking::TCPServerAbstraction _server;
  std::vector<std::shared_ptr<Buffer>> _pool;
};

class PlainSender : public Sender {
 public:
  std::vector<Socket> connect(std::size_t viewers) override {
    std::vector<Socket> sockets;
    for (std::size_t i = 0; i < viewers; ++i) {
      RawPeer viewer(_listener.port());
      _sockets.push_back(_listener.accept());
      sockets.push_back(viewer.release());
    }
    return sockets;
  }
  steady_clock::duration send(std::uint32_t number, const Bytes& payload) override {
    if (_frame.size() != kHeaderSize + payload.size()) {
      _frame = frame(payload);
    }
    stamp(_frame.data() + kHeaderSize, number);
    const auto start = steady_clock::now();
    for (const RawPeer& viewer : _sockets) {
      // One blocking call per viewer takes the whole frame; only a failure ends it early.
      ::send(viewer.fd(), _frame.data(), _frame.size(), MSG_NOSIGNAL);
    }
    return steady_clock::now() - start;
  }
  bool queues() const override { return false; }

 private:
  RawListener _listener{4096};
  std::vector<RawPeer> _sockets;
  Bytes _frame;
};

std::unique_ptr<Sender> makeSender(bool endpoint) {
  if (endpoint) {
    return std::make_unique<EndpointSender>();
  }
  return std::make_unique<PlainSender>();
}

// ---------------------------------------------------------------- runs

std::string fanOutName(bool endpoint, std::size_t viewers, bool throttled) {
  return std::string(throttled ? "throttled" : "fanout") + (endpoint ? "/endpoint/" : "/plain/") +
         std::to_string(viewers);
}

// Frames as fast as the viewers take them, for the warm-up and then for the
// measured window.
Figures fanOut(bool endpoint, std::size_t viewerCount, std::size_t throttled) {
  raiseDescriptorLimit();
  const std::unique_ptr<Sender> sender = makeSender(endpoint);
  double throttledRate = 0;
  if (throttled > 0) {
    const Figures& baseline = results()[fanOutName(endpoint, viewerCount, false)];
    throttledRate = baseline.megabytesPerSecond * 1e6 / static_cast<double>(viewerCount) / 10;
  }
  Viewers viewers(sender->connect(viewerCount), kFanOutFrame, throttled, throttledRate);
  const Bytes payload = pattern(kFanOutFrame);
  std::vector<double> broadcastUs;
  std::uint32_t number = 0;
  // CPU time of this thread outside the send calls: the driver's pacing
  // (waits, viewerStats polls), not the sender's cost.
  double driverCpu = 0;
  double lastMark = thisThreadCpuSeconds();
  const auto sendFor = [&](std::chrono::milliseconds window, bool measured) {
    const auto end = steady_clock::now() + window;
    while (steady_clock::now() < end) {
      if (sender->queues() && number >= kRunAhead && !viewers.waitForAll(number - kRunAhead)) {
        return;
      }
      // Rather than replace a frame not yet started, waits for the viewers
      // to take more (which is when a reactor starts it).
      for (int check = 0; check < 2 && sender->frameWaiting(throttled); ++check) {
        viewers.waitForProgress(std::chrono::microseconds(200));
      }
      viewers.sending(number);
      const double beforeSend = thisThreadCpuSeconds();
      driverCpu += beforeSend - lastMark;
      const auto took = sender->send(number++, payload);
      lastMark = thisThreadCpuSeconds();
      if (measured) {
        broadcastUs.push_back(std::chrono::duration<double, std::micro>(took).count());
      }
    }
  };
  sendFor(kWarmUp, false);
  viewers.recordLatencies(true);
  const double cpuBefore = processCpuSeconds() - viewers.readerCpuSeconds() - driverCpu;
  const std::uint64_t bytesBefore = viewers.bytesKeepingUp();
  const auto start = steady_clock::now();
  sendFor(kMeasure, true);
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  driverCpu += thisThreadCpuSeconds() - lastMark;
  const double cpu = processCpuSeconds() - viewers.readerCpuSeconds() - driverCpu - cpuBefore;
  const double bytes = static_cast<double>(viewers.bytesKeepingUp() - bytesBefore);
  viewers.recordLatencies(false);

  Figures figures;
  figures.megabytesPerSecond = bytes / seconds / 1e6;
  figures.cpuSecondsPerGigabyte = bytes > 0 ? cpu / (bytes / 1e9) : 0;
  const std::vector<double> latencies = viewers.latenciesUs();
  figures.latencyP50Us = percentile(latencies, 0.5);
  figures.latencyP99Us = percentile(latencies, 0.99);
  figures.broadcastP99Us = percentile(broadcastUs, 0.99);
  figures.broadcastMaxUs = percentile(broadcastUs, 1.0);
  figures.skippedPerViewer =
      static_cast<double>(sender->skipped()) / static_cast<double>(viewerCount);
  return figures;
}

// One frame at a time: each leaves once every viewer has the one before.
Figures latency(bool endpoint, std::size_t viewerCount, std::size_t size) {
  raiseDescriptorLimit();
  const std::unique_ptr<Sender> sender = makeSender(endpoint);
  Viewers viewers(sender->connect(viewerCount), size, 0, 0);
  const Bytes payload = pattern(size);
  constexpr std::uint32_t kWarmUpFrames = 20;
  const auto end = steady_clock::now() + kMeasure;
  for (std::uint32_t number = 0; number < 2000 && steady_clock::now() < end; ++number) {
    viewers.recordLatencies(number >= kWarmUpFrames);
    viewers.sending(number);
    sender->send(number, payload);
    if (!viewers.waitForAll(number)) {
      break;
    }
  }
  const std::vector<double> latencies = viewers.latenciesUs();
  Figures figures;
  figures.latencyP50Us = percentile(latencies, 0.5);
  figures.latencyP99Us = percentile(latencies, 0.99);
  return figures;
}

void report(benchmark::State& state, const std::string& name, const Figures& figures) {
  results()[name] = figures;
  state.counters["MB_per_s"] = figures.megabytesPerSecond;
  state.counters["cpu_s_per_GB"] = figures.cpuSecondsPerGigabyte;
  state.counters["p50_us"] = figures.latencyP50Us;
  state.counters["p99_us"] = figures.latencyP99Us;
  state.counters["broadcast_p99_us"] = figures.broadcastP99Us;
  state.counters["broadcast_max_us"] = figures.broadcastMaxUs;
  state.counters["skipped_per_viewer"] = figures.skippedPerViewer;
}

void BM_FanOut(benchmark::State& state) {
  const bool endpoint = state.range(0) == 1;
  const auto viewers = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    report(state, fanOutName(endpoint, viewers, false), fanOut(endpoint, viewers, 0));
  }
}

void BM_FanOutThrottled(benchmark::State& state) {
  const auto viewers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    report(state, fanOutName(true, viewers, true), fanOut(true, viewers, viewers / 10));
  }
}

std::string latencyName(bool endpoint, std::size_t viewers, std::size_t size) {
  return std::string("latency") + (endpoint ? "/endpoint/" : "/plain/") + std::to_string(viewers) +
         "/" + std::to_string(size);
}

void BM_Latency(benchmark::State& state) {
  const bool endpoint = state.range(0) == 1;
  const auto viewers = static_cast<std::size_t>(state.range(1));
  const auto size = static_cast<std::size_t>(state.range(2));
  for (auto _ : state) {
    report(state, latencyName(endpoint, viewers, size), latency(endpoint, viewers, size));
  }
}

// The fan-out baselines come first: the throttled runs take their rate.
BENCHMARK(BM_FanOut)
    ->ArgNames({"endpoint", "viewers"})
    ->ArgsProduct({{0, 1}, {1, 10, 100, 1000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOutThrottled)
    ->ArgNames({"viewers"})
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency)
    ->ArgNames({"endpoint", "viewers", "bytes"})
    ->ArgsProduct({{0, 1}, {1, 100, 1000}, {10000, 100000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- fresh frames

// A 30 fps stream of 100 KiB frames to kFreshViewers viewers, one of them
// throttled to a tenth of the stream's rate (or none, for the reference run):
// the age of each frame the throttled viewer completes (send call to last
// byte), and the latency of the viewers that keep up.
constexpr std::size_t kFreshViewers = 10;
constexpr double kFreshRate = 30;
std::chrono::seconds freshWindow{30};  // --fresh_seconds=N

struct Freshness {
  Figures keepingUp;
  std::vector<double> agesUs;
};

Freshness freshFrames(std::size_t throttled, std::chrono::seconds window) {
  raiseDescriptorLimit();
  EndpointSender sender;
  const double streamRate = kFreshRate * static_cast<double>(kFanOutFrame + kHeaderSize);
  Viewers viewers(sender.connect(kFreshViewers), kFanOutFrame, throttled, streamRate / 10);
  const Bytes payload = pattern(kFanOutFrame);
  const auto period = std::chrono::duration_cast<steady_clock::duration>(
      std::chrono::duration<double>(1 / kFreshRate));
  viewers.recordLatencies(true);
  const std::uint64_t bytesBefore = viewers.bytesKeepingUp();
  const auto start = steady_clock::now();
  std::uint32_t number = 0;
  for (auto next = start; next < start + window; next += period) {
    std::this_thread::sleep_until(next);
    viewers.sending(number);
    sender.send(number++, payload);
  }
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  viewers.recordLatencies(false);
  Freshness result;
  result.keepingUp.megabytesPerSecond =
      static_cast<double>(viewers.bytesKeepingUp() - bytesBefore) / seconds / 1e6 /
      static_cast<double>(kFreshViewers - throttled);
  const std::vector<double> latencies = viewers.latenciesUs();
  result.keepingUp.latencyP50Us = percentile(latencies, 0.5);
  result.keepingUp.latencyP99Us = percentile(latencies, 0.99);
  result.agesUs = viewers.throttledAgesUs();
  return result;
}

double meanOf(const std::vector<double>& samples, std::size_t from, std::size_t to) {
  double total = 0;
  for (std::size_t i = from; i < to; ++i) {
    total += samples[i];
  }
  return to > from ? total / static_cast<double>(to - from) : 0;
}

void BM_FreshFrames(benchmark::State& state) {
  const auto throttled = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const Freshness fresh =
        freshFrames(throttled, throttled > 0 ? freshWindow : std::chrono::seconds(5));
    Figures figures = fresh.keepingUp;
    const std::vector<double>& ages = fresh.agesUs;
    const std::size_t third = ages.size() / 3;
    figures.ageP50Us = percentile(ages, 0.5);
    figures.ageP99Us = percentile(ages, 0.99);
    figures.ageMaxUs = percentile(ages, 1.0);
    figures.ageFirstThirdUs = meanOf(ages, 0, third);
    figures.ageLastThirdUs = meanOf(ages, ages.size() - third, ages.size());
    figures.framesCompleted = static_cast<double>(ages.size());
    report(state, "fresh/" + std::to_string(throttled), figures);
    state.counters["age_p99_us"] = figures.ageP99Us;
    state.counters["age_max_us"] = figures.ageMaxUs;
    state.counters["throttled_frames"] = figures.framesCompleted;
  }
}

BENCHMARK(BM_FreshFrames)
    ->ArgNames({"throttled"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- messages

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
  PortReservation port;
  networking::TCPServerAbstraction server;
  networking::TCPClientAbstraction client;
  std::atomic<int> clientSocket{-1};
};

constexpr std::size_t kPlainCall = 64 << 10;

bool plainSend(int socket, const unsigned char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t count =
        ::send(socket, data + done, std::min(size - done, kPlainCall), MSG_NOSIGNAL);
    if (count <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool plainReceive(int socket, unsigned char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t count = recv(socket, data + done, std::min(size - done, kPlainCall), 0);
    if (count <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// Messages for the measured window; MB/s of payload received.
template <typename Receive>
double messagesPerWindow(std::size_t size, Receive receiveOne) {
  const auto warm = steady_clock::now() + kWarmUp;
  while (steady_clock::now() < warm) {
    receiveOne();
  }
  std::uint64_t count = 0;
  const auto start = steady_clock::now();
  while (steady_clock::now() - start < kMeasure) {
    receiveOne();
    ++count;
  }
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  return static_cast<double>(count * size) / seconds / 1e6;
}

void BM_Messages(benchmark::State& state) {
  const bool endpoint = state.range(0) == 1;
  const auto size = static_cast<std::size_t>(state.range(1));
  Figures figures;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    if (endpoint) {
      EndpointPair pair;
      const Buffer message(pattern(size));
      std::thread sender([&] {
        while (!done) {
          pair.server.sendTo(pair.clientSocket, message);
        }
      });
      figures.megabytesPerSecond =
          messagesPerWindow(size, [&] { benchmark::DoNotOptimize(pair.client.receive().data()); });
      done = true;
      pair.client.finalize();  // the server drops the connection, which ends a waiting sendTo
      sender.join();
      pair.server.finalize();
    } else {
      const Bytes message = frame(pattern(size));
      Bytes head(kHeaderSize);
      Bytes received(size);
      auto [near, far] = loopbackPair();
      std::thread sender([&, socket = far.fd()] {
        while (!done && plainSend(socket, message.data(), message.size())) {
        }
      });
      figures.megabytesPerSecond = messagesPerWindow(size, [&] {
        plainReceive(near.fd(), head.data(), head.size());
        plainReceive(near.fd(), received.data(), received.size());
        benchmark::DoNotOptimize(received.data());
      });
      done = true;
      near.reset();
      sender.join();
    }
  }
  report(state,
         std::string("messages") + (endpoint ? "/endpoint/" : "/plain/") + std::to_string(size),
         figures);
}

BENCHMARK(BM_Messages)
    ->ArgNames({"endpoint", "bytes"})
    ->ArgsProduct({{0, 1}, {1 << 10, 16 << 20}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- idle

constexpr std::chrono::seconds kIdleWindow{2};

// The process's CPU time over the idle window, while this thread sleeps.
void measureIdle(benchmark::State& state, const std::string& name) {
  Figures figures;
  for (auto _ : state) {
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(kIdleWindow);
    figures.cpuMilliseconds = (processCpuSeconds() - before) * 1e3;
  }
  state.counters["cpu_ms"] = figures.cpuMilliseconds;
  results()[name] = figures;
}

// A server endpoint with its threads and one viewer.
void BM_IdleServerCpu(benchmark::State& state) {
  PortReservation port;
  networking::TCPServerAbstraction server(kChunkSize);
  server.initialize("", port.port());
  server.passiveReceive([](networking::ClientData, Buffer) {});
  server.listenToClients([](networking::ClientData) { return true; });
  RawPeer viewer(port.port());
  waitUntil([&] { return server.clients() == 1; });
  measureIdle(state, "idle/server");
  server.finalize();
}

// A client endpoint with its receive thread, connected to a silent server.
void BM_IdleClientCpu(benchmark::State& state) {
  const RawListener listener;
  networking::TCPClientAbstraction client(kChunkSize);
  client.initialize("127.0.0.1", listener.port());
  const RawPeer server = listener.accept();
  client.passiveReceive([](int, Buffer) {});
  measureIdle(state, "idle/client");
  client.finalize();
}

BENCHMARK(BM_IdleServerCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleClientCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- ratios

double ratio(double numerator, double denominator) {
  return denominator > 0 ? numerator / denominator : 0;
}

void printRatios() {
  auto& r = results();
  std::printf("\nFan-out of 100 KiB frames (goal: MB/s ratio >= 1, CPU/GB ratio <= 1.2)\n");
  std::printf("%8s %12s %12s %8s %14s %14s %8s\n", "viewers", "endpoint MB/s", "plain MB/s",
              "ratio", "endpoint s/GB", "plain s/GB", "ratio");
  for (const int n : {1, 10, 100, 1000}) {
    const Figures& e = r[fanOutName(true, static_cast<std::size_t>(n), false)];
    const Figures& p = r[fanOutName(false, static_cast<std::size_t>(n), false)];
    std::printf("%8d %12.0f %12.0f %8.2f %14.3f %14.3f %8.2f\n", n, e.megabytesPerSecond,
                p.megabytesPerSecond, ratio(e.megabytesPerSecond, p.megabytesPerSecond),
                e.cpuSecondsPerGigabyte, p.cpuSecondsPerGigabyte,
                ratio(e.cpuSecondsPerGigabyte, p.cpuSecondsPerGigabyte));
  }
  std::printf(
      "\n10 %% of the viewers throttled to a tenth of the stream (goal: ratios >= 0.9, broadcast "
      "< 1 ms)\n");
  std::printf("%8s %12s %14s %14s %18s %16s\n", "viewers", "rate ratio", "p50 lat ratio",
              "p99 lat ratio", "broadcast p99 us", "broadcast max us");
  for (const int n : {10, 100, 1000}) {
    const Figures& t = r[fanOutName(true, static_cast<std::size_t>(n), true)];
    const Figures& b = r[fanOutName(true, static_cast<std::size_t>(n), false)];
    std::printf("%8d %12.2f %14.2f %14.2f %18.0f %16.0f\n", n,
                ratio(t.megabytesPerSecond, b.megabytesPerSecond),
                ratio(b.latencyP50Us, t.latencyP50Us), ratio(b.latencyP99Us, t.latencyP99Us),
                t.broadcastP99Us, t.broadcastMaxUs);
  }
  std::printf("\nFrame latency, one frame at a time (goal: p99 ratio <= 2)\n");
  std::printf("%8s %8s %12s %12s %12s %12s %8s\n", "viewers", "bytes", "endpoint p50",
              "endpoint p99", "plain p50", "plain p99", "p99 ratio");
  for (const std::size_t size : {10000u, 100000u}) {
    for (const std::size_t n : {1u, 100u, 1000u}) {
      const Figures& e = r[latencyName(true, n, size)];
      const Figures& p = r[latencyName(false, n, size)];
      std::printf("%8zu %8zu %12.0f %12.0f %12.0f %12.0f %8.2f\n", n, size, e.latencyP50Us,
                  e.latencyP99Us, p.latencyP50Us, p.latencyP99Us,
                  ratio(e.latencyP99Us, p.latencyP99Us));
    }
  }
  std::printf("\nsendTo/receive messages (goal: 16 MiB >= 0.9, 1 KiB >= 0.8)\n");
  for (const std::size_t size : {std::size_t{1} << 10, std::size_t{16} << 20}) {
    const Figures& e = r["messages/endpoint/" + std::to_string(size)];
    const Figures& p = r["messages/plain/" + std::to_string(size)];
    std::printf("%10zu bytes: endpoint %8.0f MB/s, plain %8.0f MB/s, ratio %.2f\n", size,
                e.megabytesPerSecond, p.megabytesPerSecond,
                ratio(e.megabytesPerSecond, p.megabytesPerSecond));
  }
  const Figures& fresh = r["fresh/1"];
  const Figures& reference = r["fresh/0"];
  std::printf(
      "\nA viewer throttled to a tenth of a 30 fps stream of 100 KiB frames, %lld s (goal: age "
      "p99 < 1 s, not growing; keeping-up viewers as without it)\n",
      static_cast<long long>(freshWindow.count()));
  std::printf(
      "  throttled: %.0f frames, age p50 %.0f ms, p99 %.0f ms, max %.0f ms; mean age first third "
      "%.0f ms, last third %.0f ms\n",
      fresh.framesCompleted, fresh.ageP50Us / 1e3, fresh.ageP99Us / 1e3, fresh.ageMaxUs / 1e3,
      fresh.ageFirstThirdUs / 1e3, fresh.ageLastThirdUs / 1e3);
  std::printf(
      "  keeping up, per viewer: %.2f MB/s (without the throttled viewer %.2f), latency p50 %.0f "
      "us, p99 %.0f "
      "us (without %.0f, %.0f)\n",
      fresh.megabytesPerSecond, reference.megabytesPerSecond, fresh.latencyP50Us,
      fresh.latencyP99Us, reference.latencyP50Us, reference.latencyP99Us);
  std::printf("\nIdle CPU over %lld s: server %.1f ms, client %.1f ms\n",
              static_cast<long long>(kIdleWindow.count()), r["idle/server"].cpuMilliseconds,
              r["idle/client"].cpuMilliseconds);
}

}  // namespace

int main(int argc, char** argv) {
  // Short sleeps of the polling sender last about as long as asked.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  // --fresh_seconds=N: the length of the throttled fresh-frames run.
  const std::string freshFlag = "--fresh_seconds=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(freshFlag, 0) == 0) {
      freshWindow = std::chrono::seconds(std::stoi(argv[i] + freshFlag.size()));
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRatios();
  return 0;
}
