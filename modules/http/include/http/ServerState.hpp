#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "networking/ViewerStats.hpp"

namespace http {

// What the server streams: where its frames come from and their size.
struct StreamDescription {
  std::string source;
  int width = 0;
  int height = 0;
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
  std::uint64_t tcpRefused = 0;   // TCP connections closed at once at the viewer limit
  std::optional<NatsState> nats;  // none without a NATS side
  FramePaths paths;
};

// The state as a JSON document. Bytes of the source name that are not UTF-8
// are replaced; never throws but for want of memory.
std::string stateJson(const ServerState& state);

// The state in the Prometheus text exposition format (version 0.0.4).
std::string stateMetrics(const ServerState& state);

}  // namespace http
