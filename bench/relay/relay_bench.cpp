// An origin and edges on a 3-node NATS cluster on loopback. The origin is
// the relay module's publisher in this process, fed with 1280 x 720 JPEG
// frames at 30 fps (each tagged with its index in a JPEG comment); the edges
// are the real server program; 1000 raw TCP viewers, spread over two edges,
// are read by a few epoll threads here, which note when each frame's last
// byte arrives. Figures: every viewer's frame rate, the latency from the
// offer to the origin's publisher to that last byte, the publish call's
// duration, the CPU of each process (with 200 and 1000 viewers), the gap
// when one edge's node is killed, the cluster's CPU and bandwidth per edge
// with 20 edges, and the time a new edge takes to its first frame.

#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "harness.hpp"
#include "nats_cluster.hpp"
#include "relay/EdgeSubscriber.hpp"
#include "relay/OriginPublisher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRows = 720;
constexpr int kColumns = 1280;
constexpr double kFps = 30;
constexpr int kReaderThreads = 4;
constexpr std::size_t kTagOffset = 14;  // "JP!i", length, FF D8, FF FE 00 06, then the index
// Size of the table of offer times. A frame's slot is its index modulo 65536, so at 30 fps a slot
// is reused after about 36 minutes, far longer than a frame stays in flight.
constexpr std::size_t kMaxFrames = 1 << 16;
constexpr std::size_t kLatencySteps = 20000;  // of 50 us: up to 1 s
constexpr std::int64_t kLatencyStepNs = 50000;

// Offer and arrival times both come from this clock in the same process, so they can be subtracted
// directly. The clock is steady, so a change of the system time can't distort a latency.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Each byte is widened before its shift: left as a promoted int, a first byte of 0x80 or more
// would be shifted into the sign bit. For example 00 01 02 03 gives 65536 + 512 + 3 = 66051.
std::uint32_t bigEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

void putBigEndian32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

// Textured 1280 x 720 JPEG streams, a few different ones.
std::vector<std::vector<unsigned char>> jpegFrames() {
  std::vector<std::vector<unsigned char>> frames;
  for (int seed = 1; seed <= 8; ++seed) {
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", harness::texturedFrame({kColumns, kRows}, {40.0 * seed, 90, 160}, seed),
                 jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    frames.push_back(std::move(jpeg));
  }
  return frames;
}

// An image message of jpeg with index in a comment segment after the start
// of image marker.
std::shared_ptr<const networking::Buffer> taggedMessage(const std::vector<unsigned char>& jpeg,
                                                        std::uint32_t index) {
  // 8 bytes of message header, then the JPEG grown by 8: a 2-byte marker, a 2-byte length and the
  // 4-byte index. The JPEG must hold at least its 2-byte start marker, since the copy below
  // subtracts 2.
  std::vector<unsigned char> message(8 + jpeg.size() + 8);
  std::memcpy(message.data(), "JP!i", 4);
  // The length counts what follows these first 8 bytes, so a JPEG of 100000 bytes is announced as
  // 100008.
  putBigEndian32(message.data() + 4, static_cast<std::uint32_t>(jpeg.size() + 8));
  // The segment length 00 06 counts its own two bytes and the 4-byte index, so a decoder skips
  // exactly the tag and goes on with the original segments.
  const unsigned char comment[] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x06};
  std::memcpy(message.data() + 8, comment, sizeof comment);
  putBigEndian32(message.data() + kTagOffset, index);
  // The start marker was already written at offset 8, so the copy leaves out the JPEG's own and
  // begins right behind the index, at 14 + 4 = 18.
  std::memcpy(message.data() + 18, jpeg.data() + 2, jpeg.size() - 2);
  return std::make_shared<const networking::Buffer>(message);
}

// CPU seconds (user + system) of a process or a thread, from its stat file.
double cpuSeconds(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses, which may itself contain spaces or
  // parentheses. Searching for the last one finds the real end of the name. An unreadable file
  // gives an empty text and so 0 seconds.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  // Skipping the parenthesis and the space lands on field 3, which is why the count below starts
  // at 3. Fields 14 and 15 are the user and system time in clock ticks.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  // The kernel reports ticks, so 250 ticks at 100 per second are 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double processCpu(pid_t pid) {
  return cpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// CPU of this process's threads named name.
double threadCpu(const std::string& name) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(getpid()) + "/task";
  // Listing the task directory yields one thread id per line. The deleter is pclose, which also
  // reaps the child process, and unique_ptr doesn't call it when popen returned null.
  std::unique_ptr<FILE, int (*)(FILE*)> list(popen(("ls " + tasks).c_str(), "r"), pclose);
  char line[64];
  while (list != nullptr && std::fgets(line, sizeof line, list.get()) != nullptr) {
    const std::string tid = std::string(line).substr(0, std::strcspn(line, "\n"));
    std::ifstream comm(tasks + "/" + tid + "/comm");
    std::string threadName;
    std::getline(comm, threadName);
    // A thread that ended after the listing has no comm file any more, so its name reads as empty
    // and it is passed over. Threads sharing the name are added together. Linux keeps only 15
    // characters of a name, so a longer one would not match here.
    if (threadName == name) {
      total += cpuSeconds(tasks + "/" + tid + "/stat");
    }
  }
  return total;
}

// The number after "key": in a JSON text.
double jsonNumber(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  // The 3 stands for the two quotes and the colon around the key; stod skips a space after them.
  // The first match in the text counts, and a missing key gives 0, also when the text is empty.
  return at == std::string::npos ? 0 : std::stod(json.substr(at + key.size() + 3));
}

// One viewer's reading state and figures, owned by its reader thread.
struct Viewer {
  std::unique_ptr<loopback::RawPeer> peer;
  // Precedes each message on the socket: two bytes not looked at here, then the payload's length,
  // big-endian. While headGot is below 6 the viewer is inside a head, otherwise inside a payload.
  std::array<unsigned char, 6> head{};
  std::size_t headGot = 0;
  // Payload bytes still to come for the current message.
  std::uint32_t left = 0;
  // The payload's first 18 bytes, just enough to reach the end of the index at offset 14. The rest
  // of a frame is counted but not kept, which keeps the reading cheap with 1000 viewers.
  std::array<unsigned char, 18> start{};
  std::size_t startGot = 0;
  // Figures of the current phase.
  std::int64_t frames = 0;
  std::int64_t firstAt = 0;
  // 0 means no frame yet in this phase, so the first one doesn't produce a gap.
  std::int64_t lastAt = 0;
  std::int64_t longestGap = 0;
};

// Reads the viewers' sockets from a few epoll threads.
class Viewers {
 public:
  Viewers(const std::vector<int>& ports, int perPort,
          const std::vector<std::atomic<std::int64_t>>& offeredAt)
      : _offeredAt(offeredAt) {
    // Viewers are stored port by port, and callers rely on this order to tell which edge a viewer
    // belongs to.
    for (const int port : ports) {
      for (int i = 0; i < perPort; ++i) {
        auto viewer = std::make_unique<Viewer>();
        viewer->peer = std::make_unique<loopback::RawPeer>(port);
        _viewers.push_back(std::move(viewer));
      }
    }
    // The threads start after the last viewer is stored. From then on the vector itself doesn't
    // change, so they walk it without a lock.
    for (int t = 0; t < kReaderThreads; ++t) {
      _threads.emplace_back([this, t] { _read(t); });
    }
  }
  ~Viewers() {
    // A reader notices the flag at the latest when its 100 ms epoll_wait runs out, so the joins
    // are short.
    _stopping = true;
    for (auto& thread : _threads) {
      thread.join();
    }
  }

  // Starts a new phase: figures from now on.
  void startPhase() {
    // Readers drop finished frames while this is set. The pause lets a reader that had already
    // passed the check finish its update before the histogram is zeroed. Call clearFigures before
    // this and count after it, as the per-viewer figures are not reset here.
    _resetting = true;
    std::this_thread::sleep_for(50ms);
    for (auto& latency : _latency) {
      latency = 0;
    }
    _resetting = false;
    _phaseStart = nowNs();
  }
  // Stops counting; the figures stay.
  void endPhase() {
    // The end is taken before the pause, so the pause doesn't lengthen phaseSeconds. The pause
    // lets updates under way finish before the caller reads the viewers' plain, non-atomic fields.
    _phaseEnd = nowNs();
    _counting = false;
    std::this_thread::sleep_for(50ms);
  }
  // Kept apart from startPhase; until the first call the readers consume the streams without
  // recording anything.
  void count() { _counting = true; }
  const std::vector<std::unique_ptr<Viewer>>& all() const { return _viewers; }
  // The latency below which share of the frames arrived, in ms.
  double latencyMs(double share) const {
    // Walks the histogram until the running sum reaches the wanted share and returns the upper
    // edge of that step. If half of the frames lie in steps 0 to 59, the median is 60 x 50 us = 3
    // ms. With no frames recorded the result is 1000.
    std::uint64_t total = 0;
    for (const auto& step : _latency) {
      total += step;
    }
    std::uint64_t seen = 0;
    for (std::size_t step = 0; step < kLatencySteps; ++step) {
      seen += _latency[step];
      if (total > 0 && static_cast<double>(seen) >= share * static_cast<double>(total)) {
        return static_cast<double>((step + 1) * kLatencyStepNs) / 1e6;
      }
    }
    return 1000;
  }
  double phaseSeconds() const { return static_cast<double>(_phaseEnd - _phaseStart) / 1e9; }
  // Touches plain fields that the reader threads also write, so it belongs between phases, while
  // counting is off.
  void clearFigures() {
    for (auto& viewer : _viewers) {
      viewer->frames = 0;
      viewer->longestGap = 0;
      viewer->lastAt = 0;
    }
  }

 private:
  void _read(int thread) {
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    // Viewers are dealt out by stride: with 4 threads, thread 1 reads viewers 1, 5, 9 and so on.
    // This shares the viewers of both edges among the threads, and gives each viewer a single
    // reader, so its parsing state needs no lock.
    for (std::size_t i = static_cast<std::size_t>(thread); i < _viewers.size();
         i += kReaderThreads) {
      epoll_event event{};
      event.events = EPOLLIN;
      // The pointer stays valid because the Viewer is on the heap and lives until after the
      // threads are joined.
      event.data.ptr = _viewers[i].get();
      epoll_ctl(poller, EPOLL_CTL_ADD, _viewers[i]->peer->fd(), &event);
    }
    std::vector<unsigned char> buffer(1 << 18);
    std::array<epoll_event, 64> events{};
    while (!_stopping) {
      const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
      for (int e = 0; e < ready; ++e) {
        auto* viewer = static_cast<Viewer*>(events[static_cast<std::size_t>(e)].data.ptr);
        // One recv per event is enough: epoll is level-triggered here, so bytes beyond the 256 KiB
        // buffer make the socket ready again at the next wait.
        const ssize_t got = recv(viewer->peer->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
          _take(*viewer, buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
          // A closed connection stays readable for good, so leaving it registered would make this
          // loop spin and distort the CPU figures.
          epoll_ctl(poller, EPOLL_CTL_DEL, viewer->peer->fd(), nullptr);
        }
      }
    }
    close(poller);
  }

  // Consumes bytes cut at arbitrary places by TCP, carrying on from the state kept in the viewer.
  // With 4 head bytes already there and 10 arriving, 2 complete the head and 8 go to the payload.
  // One call may also finish several messages.
  void _take(Viewer& viewer, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
      if (viewer.headGot < viewer.head.size()) {
        const std::size_t take = std::min(size, viewer.head.size() - viewer.headGot);
        std::memcpy(viewer.head.data() + viewer.headGot, bytes, take);
        viewer.headGot += take;
        bytes += take;
        size -= take;
        if (viewer.headGot == viewer.head.size()) {
          viewer.left = bigEndian32(viewer.head.data() + 2);
          // Forgets the previous message's beginning; otherwise its index would be read again for
          // this one.
          viewer.startGot = 0;
          // An empty message ends with its head, so the next byte already begins another head.
          if (viewer.left == 0) {
            viewer.headGot = 0;
          }
        }
        continue;
      }
      const std::size_t take = std::min<std::size_t>(size, viewer.left);
      if (viewer.startGot < viewer.start.size()) {
        // Keeps only what still fits in start, while the lines below advance by the whole take. If
        // 10 bytes are kept and 1000 arrive, 8 are copied and 1000 are consumed.
        const std::size_t keep = std::min(take, viewer.start.size() - viewer.startGot);
        std::memcpy(viewer.start.data() + viewer.startGot, bytes, keep);
        viewer.startGot += keep;
      }
      bytes += take;
      size -= take;
      viewer.left -= static_cast<std::uint32_t>(take);
      if (viewer.left == 0) {
        viewer.headGot = 0;
        _frameEnded(viewer);
      }
    }
  }

  void _frameEnded(Viewer& viewer) {
    // Messages that are too short or don't begin with JP are not frames and are left out, as is
    // everything outside a counting phase.
    if (viewer.startGot < viewer.start.size() || std::memcmp(viewer.start.data(), "JP", 2) != 0 ||
        !_counting || _resetting) {
      return;
    }
    const std::int64_t now = nowNs();
    const std::uint32_t index = bigEndian32(viewer.start.data() + kTagOffset);
    const std::int64_t offered = _offeredAt[index % kMaxFrames].load(std::memory_order_relaxed);
    // A slot still at 0 has had no frame offered, so there is no latency to compute; the frame
    // itself is counted all the same.
    if (offered > 0) {
      // 3.12 ms falls in step 62, which covers 3.10 to 3.15 ms. One second or more is gathered in
      // the last step, so late frames still weigh in the percentiles.
      const auto step = static_cast<std::size_t>(
          std::clamp<std::int64_t>((now - offered) / kLatencyStepNs, 0, kLatencySteps - 1));
      _latency[step].fetch_add(1, std::memory_order_relaxed);
    }
    // A gap is recorded when the frame that ends it arrives.
    if (viewer.lastAt != 0) {
      viewer.longestGap = std::max(viewer.longestGap, now - viewer.lastAt);
    }
    viewer.lastAt = now;
    ++viewer.frames;
  }

  const std::vector<std::atomic<std::int64_t>>& _offeredAt;
  std::vector<std::unique_ptr<Viewer>> _viewers;
  // Shared by the reader threads, hence atomic; relaxed increments suffice because only the sums
  // matter.
  std::array<std::atomic<std::uint64_t>, kLatencySteps> _latency{};
  std::atomic<bool> _counting{false};
  std::atomic<bool> _resetting{false};
  std::atomic<bool> _stopping{false};
  std::int64_t _phaseStart = 0;
  std::int64_t _phaseEnd = 0;
  // Joined in the destructor's body, before the members that the threads use are destroyed.
  std::vector<std::thread> _threads;
};

// Publishes the tagged frames at 30 fps from a thread of its own.
class PacedOrigin {
 public:
  PacedOrigin(relay::OriginPublisher& origin, std::vector<std::atomic<std::int64_t>>& offeredAt)
      : _thread([this, &origin, &offeredAt] {
          // Encoding happens before the first due time is taken, so it doesn't put the schedule
          // behind.
          const auto jpegs = jpegFrames();
          const auto interval = std::chrono::duration_cast<Clock::duration>(1s / kFps);
          auto due = Clock::now();
          for (std::uint32_t index = 1; !_stopping; ++index) {
            auto message = taggedMessage(jpegs[index % jpegs.size()], index);
            // Stored before the offer, so that a viewer can't receive the frame while its slot
            // still holds an older time or 0.
            offeredAt[index % kMaxFrames] = nowNs();
            origin.offer({kRows, kColumns, 3}, std::move(message));
            ++_offered;
            // Advances from the previous due time, not from now, so a late wake-up isn't carried
            // over. After a delay the sleep returns at once until the schedule has caught up,
            // which keeps the average at 30 fps.
            due += interval;
            std::this_thread::sleep_until(due);
          }
        }) {}
  ~PacedOrigin() {
    _stopping = true;
    _thread.join();
  }
  std::int64_t offered() const { return _offered; }

 private:
  std::atomic<bool> _stopping{false};
  std::atomic<std::int64_t> _offered{0};
  // Declared last, so the flag and the counter exist before the thread that uses them starts.
  std::thread _thread;
};

std::string curl(const std::string& url) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("curl -s " + url).c_str(), "r"), pclose);
  std::string text;
  char chunk[4096];
  // fgets stops at a line end or a full chunk, so the pieces are joined until the output ends. If
  // curl prints nothing the result is empty, which jsonNumber turns into 0.
  while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe.get()) != nullptr) {
    text += chunk;
  }
  return text;
}

std::vector<std::string> edgeOptions(const nats_cluster::Cluster& cluster, int node) {
  // The path must equal the name given to the OriginPublisher in PacedStream, or the edge would
  // ask for another stream.
  return {"--source", cluster.urlsFrom(node) + "/bench"};
}

// A cluster whose node 1 carries an origin that offers kFps frames a second,
// each one's offer time kept in offeredAt.
struct PacedStream {
  explicit PacedStream(relay::Report report = [](const std::string&) {})
      : offeredAt(kMaxFrames),
        origin(originSettings(cluster), "bench", std::move(report)),
        paced(origin, offeredAt) {}

  static relay::ConnectionSettings originSettings(const nats_cluster::Cluster& cluster) {
    relay::ConnectionSettings settings;
    settings.servers = relay::parseServers(cluster.urlsFrom(1));
    return settings;
  }

  // The member order matters. The cluster comes first because the origin's settings are made from
  // it, and paced comes last so that its thread is stopped and joined before the origin and the
  // table it writes to are destroyed.
  const nats_cluster::Cluster cluster;
  // Keeps its size for good: the readers hold a reference to it, and atomics can't be moved to a
  // larger block.
  std::vector<std::atomic<std::int64_t>> offeredAt;
  relay::OriginPublisher origin;
  const PacedOrigin paced;
};

// Viewers per edge: state.range(0).
void BM_OriginTwoEdges(benchmark::State& state) {
  const auto viewersPerEdge = static_cast<int>(state.range(0));
  for (auto _ : state) {
    PacedStream stream(
        [](const std::string& line) { std::fprintf(stderr, "origin: %s\n", line.c_str()); });
    harness::HeadlessServer edge2(edgeOptions(stream.cluster, 2));
    harness::HeadlessServer edge3(edgeOptions(stream.cluster, 3));
    if (!edge2.started() || !edge3.started()) {
      state.SkipWithError("an edge did not start");
      return;
    }
    // Declared after the stream and the edges, so its threads end before the offer times and the
    // servers go away. Edge 2's port comes first, which the split by edge further down depends on.
    Viewers viewers({edge2.port(), edge3.port()}, viewersPerEdge, stream.offeredAt);
    std::this_thread::sleep_for(2s);  // every viewer greeted and reading

    // Steady state.
    const std::vector<pid_t> pids{edge2.process().pid(), edge3.process().pid(),
                                  stream.cluster.pid(1), stream.cluster.pid(2),
                                  stream.cluster.pid(3)};
    std::vector<double> cpuBefore;
    for (const pid_t pid : pids) {
      cpuBefore.push_back(processCpu(pid));
    }
    const double publisherBefore = threadCpu("fs-publisher");
    const double selfBefore = processCpu(getpid());
    viewers.clearFigures();
    viewers.startPhase();
    viewers.count();
    std::this_thread::sleep_for(10s);
    viewers.endPhase();
    const double seconds = viewers.phaseSeconds();
    // Starts above any real rate, so the first viewer replaces it. 300 frames in 10 s make 30 fps.
    double slowest = 1e9;
    double total = 0;
    for (const auto& viewer : viewers.all()) {
      const double fps = static_cast<double>(viewer->frames) / seconds;
      slowest = std::min(slowest, fps);
      total += fps;
    }
    state.counters["viewer_fps_min"] = slowest;
    state.counters["viewer_fps_mean"] = total / static_cast<double>(viewers.all().size());
    state.counters["latency_p50_ms"] = viewers.latencyMs(0.50);
    state.counters["latency_p99_ms"] = viewers.latencyMs(0.99);
    const relay::PublishTimes& times = stream.origin.publishTimes();
    state.counters["publish_p50_ms"] = static_cast<double>(times.percentile(0.5).count()) / 1e3;
    state.counters["publish_p99_ms"] = static_cast<double>(times.percentile(0.99).count()) / 1e3;
    state.counters["publish_max_ms"] = static_cast<double>(times.longest().count()) / 1e3;
    // Must stay in the order of pids above, as both are read with the same index. The figures are
    // CPU seconds per second: 2.5 s used within 10 s show as 0.25 of a core.
    const char* names[] = {"cpu_edge2", "cpu_edge3", "cpu_node1", "cpu_node2", "cpu_node3"};
    for (std::size_t i = 0; i < pids.size(); ++i) {
      state.counters[names[i]] = (processCpu(pids[i]) - cpuBefore[i]) / seconds;
    }
    state.counters["cpu_publisher_thread"] =
        (threadCpu("fs-publisher") - publisherBefore) / seconds;
    state.counters["cpu_bench_process"] = (processCpu(getpid()) - selfBefore) / seconds;
    state.counters["frame_bytes"] =
        static_cast<double>(taggedMessage(jpegFrames()[1], 1)->length());

    // kill -9 of edge 2's node.
    viewers.clearFigures();
    viewers.startPhase();
    viewers.count();
    const std::int64_t offeredBefore = stream.paced.offered();
    // A second of normal running first, so that the viewers have a last arrival from which the gap
    // can be measured.
    std::this_thread::sleep_for(1s);
    // SIGKILL can't be caught, so the node gets no chance to announce its end or close down in
    // order.
    kill(stream.cluster.pid(2), SIGKILL);
    std::this_thread::sleep_for(3s);
    viewers.endPhase();
    // Read after endPhase's 50 ms pause, in which one or two more frames are offered at 30 fps.
    // They count as missed at both edges alike, one reason for comparing the two.
    const std::int64_t offered = stream.paced.offered() - offeredBefore;
    // The first viewersPerEdge viewers are edge 2's, the others edge 3's:
    // what edge 3's viewers miss in the same time is the baseline.
    std::array<std::int64_t, 2> longestGap{};
    std::array<std::int64_t, 2> mostMissed{};
    for (std::size_t i = 0; i < viewers.all().size(); ++i) {
      const Viewer& viewer = *viewers.all()[i];
      const std::size_t edge = i < static_cast<std::size_t>(viewersPerEdge) ? 0 : 1;
      longestGap[edge] = std::max(longestGap[edge], viewer.longestGap);
      mostMissed[edge] = std::max(mostMissed[edge], offered - viewer.frames);
    }
    state.counters["killed_node_longest_gap_ms"] = static_cast<double>(longestGap[0]) / 1e6;
    state.counters["killed_node_most_frames_missed"] = static_cast<double>(mostMissed[0]);
    state.counters["other_edge_longest_gap_ms"] = static_cast<double>(longestGap[1]) / 1e6;
    state.counters["other_edge_most_frames_missed"] = static_cast<double>(mostMissed[1]);
  }
}
// One iteration, because each one sets up its own cluster and the results are the counters, not
// the loop's time. The counters are assigned, so a further iteration would overwrite them.
BENCHMARK(BM_OriginTwoEdges)
    ->ArgName("viewers_per_edge")
    ->Arg(100)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_TwentyEdges(benchmark::State& state) {
  for (auto _ : state) {
    PacedStream stream;
    std::vector<std::unique_ptr<harness::HeadlessServer>> edges;
    for (int i = 0; i < 20; ++i) {
      // Goes round the nodes 1, 2, 3, so they get 7, 7 and 6 edges.
      edges.push_back(
          std::make_unique<harness::HeadlessServer>(edgeOptions(stream.cluster, 1 + i % 3)));
    }
    for (const auto& edge : edges) {
      if (!edge->started()) {
        state.SkipWithError("an edge did not start");
        return;
      }
    }
    std::vector<double> cpuBefore;
    std::vector<double> bytesBefore;
    for (int node = 1; node <= 3; ++node) {
      cpuBefore.push_back(processCpu(stream.cluster.pid(node)));
    }
    std::vector<std::string> monitors;
    for (int node = 1; node <= 3; ++node) {
      monitors.push_back(stream.cluster.monitoringUrl(node));
      // A running total since the node's start, so only the difference between two readings
      // describes the interval.
      bytesBefore.push_back(jsonNumber(curl(monitors.back() + "/varz"), "out_bytes"));
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(10s);
    // Measured, because a sleep may last longer than asked and the rates below are divided by it.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = 0;
    double bytes = 0;
    for (int node = 1; node <= 3; ++node) {
      const auto n = static_cast<std::size_t>(node - 1);
      cpu += processCpu(stream.cluster.pid(node)) - cpuBefore[n];
      bytes += jsonNumber(curl(monitors[n] + "/varz"), "out_bytes") - bytesBefore[n];
    }
    state.counters["nats_cpu_per_node"] = cpu / seconds / 3;
    state.counters["nats_cpu_per_edge"] = cpu / seconds / 20;
    // 1e9 bytes in 10 s over 20 edges are 5 MB/s for each.
    state.counters["nats_out_MBps_per_edge"] = bytes / seconds / 20 / 1e6;
    state.counters["edges"] = 20;
  }
}
BENCHMARK(BM_TwentyEdges)->Iterations(1)->Unit(benchmark::kMillisecond);

// A new edge joining a running stream: the time from its start to its
// first frame (the origin's answer with the newest frame), 20 times.
void BM_NewEdgeFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    PacedStream stream;
    // Lets the stream get going before the first edge joins.
    std::this_thread::sleep_for(500ms);
    std::vector<double> joins;
    for (int i = 0; i < 20; ++i) {
      relay::ConnectionSettings edgeSettings;
      // Alternates between nodes 2 and 3, while the origin's settings start from node 1.
      edgeSettings.servers = relay::parseServers(stream.cluster.urlsFrom(2 + i % 2));
      // Declared before the edge, so it outlives the subscriber whose callback writes to it. It is
      // atomic because this thread polls it while the callback may run on another.
      std::atomic<std::int64_t> firstAt{0};
      // Taken before the subscriber is constructed, so the connection's set-up is part of the
      // measured time.
      const std::int64_t start = nowNs();
      const relay::EdgeSubscriber edge(
          edgeSettings, "bench",
          [&](const relay::EdgeFrame&, bool) {
            std::int64_t none = 0;
            // Stores the time only while firstAt is still 0, so later frames don't overwrite the
            // first one's arrival.
            firstAt.compare_exchange_strong(none, nowNs());
          },
          [](const std::string&) {});
      harness::waitUntil([&] { return firstAt != 0; }, harness::kPromptly);
      joins.push_back(static_cast<double>(firstAt - start) / 1e6);
    }
    std::sort(joins.begin(), joins.end());
    // With 20 sorted values this is index 10, the upper of the two middle ones.
    state.counters["first_frame_p50_ms"] = joins[joins.size() / 2];
    state.counters["first_frame_max_ms"] = joins.back();
  }
}
BENCHMARK(BM_NewEdgeFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
