#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// Keeps at most one line per interval from each origin; the lines held back
// in between are counted and told with the next line let through, so that a
// library repeating itself on every frame cannot flood the log.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineLimiter(Clock::duration interval = std::chrono::seconds(1));

  // The text to write for line from origin at now, or nothing when it is
  // held back. Safe to call from any thread.
  std::optional<std::string> admit(const std::string& origin, const std::string& line,
                                   Clock::time_point now);

 private:
  struct Origin {
    Clock::time_point next;
    std::size_t heldBack = 0;
  };

  const Clock::duration _interval;
  std::mutex _mutex;  // guards _origins
  std::map<std::string, Origin> _origins;
};

// From now on FFmpeg's own messages go to stderr as "server: ffmpeg: ..."
// lines through one LineLimiter, and OpenCV's own log stays silent (this
// OpenCV offers no hook to bound it): the source's own error line says what
// failed. Call once, before any source opens.
void routeLibraryLogs();
