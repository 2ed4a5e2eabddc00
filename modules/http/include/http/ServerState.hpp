#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "networking/ViewerStats.hpp"

namespace http {

// What the server streams: where its frames come from and their size.
struct StreamDescription {
  std::string source;
  int width = 0;
  int height = 0;
};

// The upper bounds of the buckets of the queue depth histogram, in bytes;
// a last bucket takes the rest.
inline constexpr std::array<std::uint64_t, 6> kQueueBuckets{0,           64 * 1024,   256 * 1024,
                                                            1024 * 1024, 4096 * 1024, 16384 * 1024};

// The figures of every viewer one transport has had, gone ones included, as
// /metrics shows them: no series per viewer, so that viewers that come and
// go add none. Fed with a snapshot of the viewers at each /metrics request;
// what a viewer was sent between the last request and its leaving is not
// counted.
class TransportTotals {
 public:
  // Takes in the viewers there are now: those that left since the last call
  // add their last figures to the totals; each viewer's queue depth is
  // counted in the histogram.
  void observe(const std::vector<networking::ViewerStats>& viewers);

  std::uint64_t framesSent() const;
  std::uint64_t framesSkipped() const;
  std::uint64_t bytesSent() const;
  std::uint64_t bytesQueued() const;
  // The histogram: per bound of kQueueBuckets, then for +Inf, the number of
  // queue depths observed up to it; their count and sum.
  const std::array<std::uint64_t, kQueueBuckets.size() + 1>& queueBuckets() const {
    return _queueBuckets;
  }
  std::uint64_t queueSamples() const { return _queueBuckets.back(); }
  std::uint64_t queueSum() const { return _queueSum; }

 private:
  using Key = std::tuple<std::string, int, std::int64_t>;  // address, port, connected since

  template <typename Figure>
  std::uint64_t presentSum(Figure figure) const;

  networking::ViewerStats _gone;  // the sums of those that left
  std::map<Key, networking::ViewerStats> _present;
  std::array<std::uint64_t, kQueueBuckets.size() + 1> _queueBuckets{};
  std::uint64_t _queueSum = 0;
};

// The NATS side of a server that publishes its frames to a cluster (an
// origin) or takes them from one (an edge).
struct NatsState {
  std::string role;  // "origin" or "edge"
  bool connected = false;
  std::string server;  // the connected server's URL, without login
  std::uint64_t reconnects = 0;
  std::string origin;        // the origin instance's id
  std::uint64_t frames = 0;  // published (origin) or received (edge)
  std::uint64_t skipped = 0;
  std::uint64_t stale = 0;        // edge: not newer than one served
  std::uint64_t junk = 0;         // edge: not a frame of the stream
  std::uint64_t refused = 0;      // origin: longer than the cluster takes
  double secondsSinceFrame = -1;  // edge: -1 before the first
  bool originDown = false;        // edge: no frame for the silence
};

// Which way the frames went out, counted since the start.
struct FramePaths {
  std::uint64_t encoded = 0;        // pixels encoded to JPEG
  std::uint64_t passedThrough = 0;  // JPEG streams sent as the source delivered them
  std::uint64_t sizeDiffers = 0;    // passed through at another size than announced
  std::uint64_t dropped = 0;        // replaced by a newer frame before they went out
  std::string last;                 // "encoded" or "passed through"; empty before the first
};

// The server's figures at one moment, as /state and /metrics show them.
struct ServerState {
  StreamDescription stream;
  std::uint64_t framesSent = 0;  // frames published since the start
  double framesPerSecond = 0;    // measured over the last few seconds
  std::vector<networking::ViewerStats> tcpViewers;
  std::vector<networking::ViewerStats> httpStreams;
  // For /metrics only.
  TransportTotals tcpTotals;
  TransportTotals httpTotals;
  std::uint64_t streamsRefused = 0;  // 503: as many streams as kMaxStreams
  std::uint64_t loginsRefused = 0;   // 401: no login or a wrong one
  std::uint64_t tcpRefused = 0;      // TCP connections closed at once at the viewer limit
  std::optional<NatsState> nats;     // none without a NATS side
  FramePaths paths;
};

// The state as a JSON document. Bytes of the source name that are not UTF-8
// are replaced; never throws but for want of memory.
std::string stateJson(const ServerState& state);

// The state in the Prometheus text exposition format (version 0.0.4):
// figures by transport, none per viewer.
std::string stateMetrics(const ServerState& state);

}  // namespace http
