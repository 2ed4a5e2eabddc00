#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace networking {

// Figures of one viewer of a frame stream, as a snapshot: who it is, since
// when, and what it has been sent.
struct ViewerStats {
  std::string address;  // dotted IPv4 address of the peer
  int port = 0;         // the peer's port
  std::chrono::system_clock::time_point connectedSince;
  std::uint64_t framesSent = 0;     // broadcast frames written out whole
  std::uint64_t framesSkipped = 0;  // broadcast frames replaced by a newer one before they started
  std::uint64_t bytesSent = 0;      // every byte written, headers included
  std::uint64_t bytesQueued = 0;    // bytes waiting to be written
};

}  // namespace networking
