#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace http {

// Frames per second over a sliding window: the frames of the last
// kFrameRateWindow, the span between the first and the last of them.
inline constexpr std::chrono::seconds kFrameRateWindow{5};

class FrameRate {
 public:
  using Clock = std::chrono::steady_clock;

  void count(Clock::time_point when);
  // 0 with fewer than two frames in the window before now.
  double perSecond(Clock::time_point now) const;

 private:
  // At most this many frames are remembered; the rate stays exact, taken
  // over the newest of them.
  static constexpr std::size_t kMaxSamples = 1024;
  std::deque<Clock::time_point> _frames;
};

}  // namespace http
