#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace relay {

// How long the origin's publish calls took: a histogram of 10 us steps up to
// 50 ms (longer calls count in the last step) and the longest call. One
// thread records; any thread reads.
class PublishTimes {
 public:
  static constexpr std::chrono::microseconds kStep{10};
  static constexpr std::size_t kSteps = 5000;

  void record(std::chrono::steady_clock::duration took);
  std::uint64_t count() const { return _count.load(std::memory_order_relaxed); }
  // The upper end of the step that holds the share (0 to 1) of the calls.
  std::chrono::microseconds percentile(double share) const;
  std::chrono::microseconds longest() const {
    return std::chrono::microseconds(_longest.load(std::memory_order_relaxed));
  }

 private:
  std::array<std::atomic<std::uint64_t>, kSteps> _steps{};
  std::atomic<std::uint64_t> _count{0};
  std::atomic<std::int64_t> _longest{0};
};

}  // namespace relay
