/*
 * Remembers recent frame times, trimmed as new ones arrive; the rate filters them again, since
 * time passes without new frames.
 */
#include "http/FrameRate.hpp"

#include <algorithm>
#include <iterator>

namespace http {

void FrameRate::count(Clock::time_point when) {
  _frames.push_back(when);
  while (_frames.size() > kMaxSamples || when - _frames.front() > kFrameRateWindow) {
    _frames.pop_front();
  }
}

double FrameRate::perSecond(Clock::time_point now) const {
  const auto first = std::find_if(_frames.begin(), _frames.end(), [now](Clock::time_point frame) {
    return now - frame <= kFrameRateWindow;
  });
  const auto inWindow = std::distance(first, _frames.end());
  if (inWindow < 2) {
    return 0;
  }
  const std::chrono::duration<double> span = _frames.back() - *first;
  // Counts the gaps, not the frames: 11 frames over 2 seconds give 5. A zero span gives 0.
  return span.count() > 0 ? static_cast<double>(inWindow - 1) / span.count() : 0;
}

}  // namespace http
