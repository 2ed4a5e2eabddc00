// The limiter of the libraries' own lines.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "LibraryLog.hpp"

namespace {

using Clock = LineLimiter::Clock;
using std::chrono::milliseconds;

struct Offered {
  int atMilliseconds;
  std::string origin;
  std::optional<std::string> written;  // nothing: held back
};

TEST(LineLimiter, LetsOneLineASecondThroughPerOriginAndCountsTheRest) {
  const std::vector<Offered> table{
      {0, "ffmpeg", "line"},          {10, "ffmpeg", std::nullopt},
      {20, "opencv", "line"},  // another origin has its own second
      {999, "ffmpeg", std::nullopt},  {1000, "ffmpeg", "line (and 2 more held back)"},
      {1500, "ffmpeg", std::nullopt}, {5000, "ffmpeg", "line (and 1 more held back)"},
      {5001, "opencv", "line"},
  };
  LineLimiter limiter(std::chrono::seconds(1));
  const Clock::time_point start = Clock::now();
  for (const Offered& row : table) {
    EXPECT_EQ(limiter.admit(row.origin, "line", start + milliseconds(row.atMilliseconds)),
              row.written)
        << "at " << row.atMilliseconds << " ms from " << row.origin;
  }
}

}  // namespace
