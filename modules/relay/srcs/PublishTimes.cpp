/*
 * Keeps publish durations as counts in steps of equal width, so percentiles need neither stored
 * samples nor a lock.
 */
#include "relay/PublishTimes.hpp"

#include <algorithm>
#include <cmath>

namespace relay {

void PublishTimes::record(std::chrono::steady_clock::duration took) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  // The last step also takes everything longer, so percentile() can't exceed kStep * kSteps.
  const auto step = std::min<std::int64_t>(std::max<std::int64_t>(micros, 0) / kStep.count(),
                                           static_cast<std::int64_t>(kSteps) - 1);
  _steps[static_cast<std::size_t>(step)].fetch_add(1, std::memory_order_relaxed);
  _count.fetch_add(1, std::memory_order_relaxed);
  if (micros > _longest.load(std::memory_order_relaxed)) {
    _longest.store(micros, std::memory_order_relaxed);
  }
}

std::chrono::microseconds PublishTimes::percentile(double share) const {
  const auto total = static_cast<double>(count());
  // Of 10 durations, 0.95 wants ceil(9.5) = 10, so the result is the upper edge of the step
  // holding the longest.
  const auto wanted = static_cast<std::uint64_t>(std::ceil(std::clamp(share, 0.0, 1.0) * total));
  std::uint64_t seen = 0;
  for (std::size_t step = 0; step < kSteps; ++step) {
    seen += _steps[step].load(std::memory_order_relaxed);
    if (seen >= wanted && seen > 0) {
      return kStep * static_cast<std::int64_t>(step + 1);
    }
  }
  return std::chrono::microseconds(0);
}

}  // namespace relay
