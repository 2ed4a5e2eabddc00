/*
 * Reads video from a URL through OpenCV's FFmpeg backend and keeps trying to reopen it when it is
 * lost. The constructor fails at once if the first opening does, but later losses are handled
 * inside _nextFrame, which blocks in _reconnect until frames flow again or cancel is called.
 * cancel may come from another thread: it sets _cancelled and wakes a waiting pause, and the
 * blocked read then ends in a SourceError.
 */
#include "UrlSource.hpp"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "Logins.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kSchemes[] = {"rtsp://", "rtsps://", "http://", "https://"};

// The deadline of an FFmpeg call, asked by its interrupt callback.
int pastDeadline(void* deadline) {
  return Clock::now() > *static_cast<const Clock::time_point*>(deadline) ? 1 : 0;
}

// Why url does not open, in FFmpeg's words, asked of FFmpeg directly: OpenCV
// says only that it did not.
std::string openFailure(const std::string& url, milliseconds timeout) {
  // A second attempt, made only after OpenCV's has failed, so a silent server can cost up to two
  // timeouts before the error appears.
  avformat_network_init();
  const Clock::time_point deadline = Clock::now() + timeout;
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) {
    return "out of memory";
  }
  context->interrupt_callback.callback = pastDeadline;
  // The context keeps a pointer to the local deadline, which is valid because the context is freed
  // or closed before this function returns.
  context->interrupt_callback.opaque = const_cast<Clock::time_point*>(&deadline);
  const int status = avformat_open_input(&context, url.c_str(), nullptr, nullptr);
  if (status < 0) {  // avformat_open_input has freed the context
    // FFmpeg gives this status when the interrupt callback stopped the call, here because the
    // deadline passed.
    if (status == AVERROR_EXIT) {
      return "no answer within " + std::to_string(timeout.count()) + " ms";
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
  }
  avformat_close_input(&context);
  // FFmpeg could open what OpenCV could not, so the address answers and the fault lies in its
  // content.
  return "it holds no video that can be read";
}

int millisecondsOf(milliseconds duration) {
  return static_cast<int>(duration.count());
}

}  // namespace

bool isStreamUrl(const std::string& text) {
  for (const char* scheme : kSchemes) {
    if (text.rfind(scheme, 0) == 0) {
      return true;
    }
  }
  return false;
}

UrlSource::UrlSource(const std::string& url, UrlTiming timing)
    : _url(url), _shown(redactedUrl(url)), _timing(timing) {
  if (!_open()) {
    throw SourceError("cannot open the stream: " + openFailure(_url, _timing.timeout));
  }
}

bool UrlSource::_open() {
  const std::vector<int> parameters{cv::CAP_PROP_OPEN_TIMEOUT_MSEC, millisecondsOf(_timing.timeout),
                                    cv::CAP_PROP_READ_TIMEOUT_MSEC,
                                    millisecondsOf(_timing.timeout)};
  if (!_capture.open(_url, cv::CAP_FFMPEG, parameters)) {
    return false;
  }
  // Asked again on each opening, because a reopened capture does not keep the packet mode of the
  // one before.
  _packets = _packetsWanted && readPackets(_capture);
  return true;
}

cv::Mat UrlSource::next() {
  return _nextFrame().image;
}

// The first request for frames as received switches the running capture over, and the wish then
// lasts across reconnects; a later call with false does not undo it.
SourceFrame UrlSource::nextFrame(bool asReceived) {
  if (asReceived && !_packetsWanted) {
    _packetsWanted = true;
    _packets = readPackets(_capture);
  }
  return _nextFrame();
}

void UrlSource::cancel() {
  {
    // Set under the mutex, so that the change cannot fall between _pause testing the flag and
    // starting to wait, where the wake-up would be lost.
    const std::lock_guard<std::mutex> lock(_mutex);
    _cancelled = true;
  }
  _wake.notify_all();
}

SourceFrame UrlSource::_nextFrame() {
  while (!_cancelled) {
    std::optional<SourceFrame> frame = readFrame(_capture, _packets);
    if (!frame) {
      // A frame with neither JPEG bytes nor pixels is passed over and the next one read; only a
      // missing frame counts as a lost source.
      _reconnect();
    } else if (frame->isJpeg() || !frame->image.empty()) {
      // Marks just the first frame after a reconnect, as exchange clears the flag.
      frame->reopened = std::exchange(_reopened, false);
      return std::move(*frame);
    }
  }
  throw SourceError("its frames are no longer wanted");
}

void UrlSource::_reconnect() {
  if (_cancelled) {
    return;
  }
  std::cerr << "server: lost the source " << _shown << "; opening it again until it answers"
            << std::endl;
  _capture.release();
  milliseconds pause = _timing.firstPause;
  while (_pause(pause)) {
    if (_open()) {
      std::cerr << "server: the source " << _shown << " is back" << std::endl;
      _reopened = true;
      return;
    }
    // The pause doubles up to the longest: from a first pause of 500 ms it would go 500, 1000,
    // 2000 and so on, which spares a source that stays away.
    pause = std::min(pause * 2, _timing.longestPause);
  }
}

// True when the whole pause has passed, false as soon as cancel is called, which ends the loop in
// _reconnect.
bool UrlSource::_pause(milliseconds pause) {
  std::unique_lock<std::mutex> lock(_mutex);
  return !_wake.wait_for(lock, pause, [this] { return _cancelled.load(); });
}
