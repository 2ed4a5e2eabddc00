#pragma once

#include <cstdint>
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
  std::uint64_t tcpRefused = 0;  // TCP connections closed at once at the viewer limit
  FramePaths paths;
};

// The state as a JSON document. Bytes of the source name that are not UTF-8
// are replaced; never throws but for want of memory.
std::string stateJson(const ServerState& state);

// The state in the Prometheus text exposition format (version 0.0.4).
std::string stateMetrics(const ServerState& state);

}  // namespace http
