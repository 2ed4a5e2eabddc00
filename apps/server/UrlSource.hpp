#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/videoio.hpp>

#include "FrameSource.hpp"
#include "VideoSource.hpp"

// Whether text names a stream by URL: rtsp://, rtsps://, http:// or https://.
bool isStreamUrl(const std::string& text);

// A stream by URL through FFmpeg, at its own pace. When it drops while
// running it says so on one line of standard error, opens it again and again
// with a growing pause, and says so on one line when it is back; next waits
// meanwhile, until a frame comes or cancel is called. The first frame after
// it came back is marked reopened.
class UrlSource : public FrameSource {
 public:
  // Opens the stream; throws SourceError with the reason when it does not
  // open within the timeout.
  UrlSource(const std::string& url, UrlTiming timing);

  cv::Mat next() override;
  // The JPEG streams of a Motion JPEG stream as they come; the pixels of any
  // other.
  SourceFrame nextFrame(bool asReceived) override;
  double rate() const override { return 0; }
  void cancel() override;

 private:
  // Opens the stream; whether it opened. Reads packets when asked for them
  // and they are JPEG streams.
  bool _open();
  // The next frame, reconnecting while the stream is gone; throws
  // SourceError once cancel was called.
  SourceFrame _nextFrame();
  // Opens the stream again after it dropped, until it opens or cancel.
  void _reconnect();
  // Waits for pause or cancel; false on cancel.
  bool _pause(std::chrono::milliseconds pause);

  const std::string _url;
  const std::string _shown;  // the URL without its credentials
  const UrlTiming _timing;
  cv::VideoCapture _capture;  // the capture thread's own
  bool _packetsWanted = false;
  bool _packets = false;
  bool _reopened = false;  // the next frame is the first since the stream came back
  std::mutex _mutex;       // orders _cancelled with the pauses
  std::condition_variable _wake;
  std::atomic<bool> _cancelled{false};
};
