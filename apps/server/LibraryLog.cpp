/*
 * Installs an FFmpeg log callback that prints messages to stderr at a bounded rate, and turns
 * OpenCV's log off. A message passes the level test, then formatting, hiding of URL logins and
 * trimming, and last the one limiter shared by every thread, so a message dropped earlier or left
 * empty does not use up an interval.
 */
#include "LibraryLog.hpp"

#include <cstdarg>
#include <iostream>

#include <opencv2/core/utils/logger.hpp>

#include "Logins.hpp"

extern "C" {
#include <libavutil/log.h>
}

LineLimiter::LineLimiter(Clock::duration interval) : _interval(interval) {}

// With an interval of 1 s, lines at 0, 0.2, 0.5 and 1.1 s give the first unchanged, two held back,
// then the fourth with "(and 2 more held back)"; the next may pass from 2.1 s on.
std::optional<std::string> LineLimiter::admit(const std::string& origin, const std::string& line,
                                              Clock::time_point now) {
  std::size_t heldBack = 0;
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    const auto [found, first] = _origins.try_emplace(origin);
    Origin& state = found->second;
    if (!first && now < state.next) {
      ++state.heldBack;
      return std::nullopt;
    }
    heldBack = state.heldBack;
    state = Origin{now + _interval, 0};
  }
  if (heldBack == 0) {
    return line;
  }
  return line + " (and " + std::to_string(heldBack) + " more held back)";
}

namespace {

LineLimiter& libraryLimiter() {
  static LineLimiter limiter;
  return limiter;
}

void writeFfmpegLine(void* context, int level, const char* format, va_list arguments) {
  if (level > av_log_get_level()) {
    return;
  }
  // FFmpeg keeps here whether the next piece of text starts a line and needs a prefix; one per
  // thread, as messages can come from several threads at once.
  thread_local int printPrefix = 1;
  char text[1024];
  if (av_log_format_line2(context, level, format, arguments, text, sizeof text, &printPrefix) < 0) {
    return;
  }
  std::string line = redactedUrl(text);  // FFmpeg may name a URL with its login
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  if (line.empty()) {
    return;
  }
  if (const auto admitted = libraryLimiter().admit("ffmpeg", line, LineLimiter::Clock::now())) {
    std::cerr << "server: ffmpeg: " << *admitted << std::endl;
  }
}

}  // namespace

void routeLibraryLogs() {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  av_log_set_callback(writeFfmpegLine);
}
