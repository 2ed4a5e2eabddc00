/*
 * Takes a stream's image messages from the subscriber on the edge's thread, keeps the newest under
 * _mutex and hands each message on to the target, once serveTo has set one. The caller takes
 * first, then serveTo; first also notes the frame size it returned, which _deliver compares with a
 * new origin's. The window reads the same newest message through latestImage, which does the only
 * decoding here.
 */
#include "EdgeSource.hpp"

#include <chrono>

#include "imaging/JpegDecoder.hpp"

namespace {

// How often the wait for the first frame looks for a stop.
constexpr std::chrono::milliseconds kFirstFramePoll{20};
// "JP!i" and the JPEG length before the JPEG stream of an image message.
constexpr std::size_t kImageHead = 8;

bool sameSize(const relay::FrameHeaders& a, const relay::FrameHeaders& b) {
  return a.rows == b.rows && a.columns == b.columns && a.channels == b.channels;
}

}  // namespace

EdgeSource::EdgeSource(const relay::ConnectionSettings& settings, const std::string& stream,
                       relay::EdgeTiming timing, relay::Report report)
    : _subscriber(std::make_unique<relay::EdgeSubscriber>(
          settings, stream,
          [this](const relay::EdgeFrame& frame, bool newOrigin) { _deliver(frame, newOrigin); },
          std::move(report), timing)) {}

void EdgeSource::stop() {
  std::unique_ptr<relay::EdgeSubscriber> stopped;
  {
    const std::lock_guard<std::mutex> lock(_subscriberMutex);
    if (_subscriber != nullptr) {
      _lastFigures = _subscriber->figures();
    }
    // Taken out under the lock but destroyed after it, so that a call to figures meanwhile gets
    // the saved figures instead of waiting for the subscriber's destructor.
    stopped.swap(_subscriber);
  }
  stopped.reset();
}

relay::SubscriberFigures EdgeSource::figures() const {
  const std::lock_guard<std::mutex> lock(_subscriberMutex);
  return _subscriber != nullptr ? _subscriber->figures() : _lastFigures;
}

std::optional<relay::EdgeFrame> EdgeSource::first(posix::StopRequests& stop) {
  while (!stop.awaited(kFirstFramePoll)) {
    const std::lock_guard<std::mutex> lock(_mutex);
    if (_newest) {
      _servedSize = _newest->headers;
      return _newest;
    }
  }
  return std::nullopt;
}

void EdgeSource::serveTo(Target target) {
  const std::lock_guard<std::mutex> lock(_mutex);
  _target = std::make_shared<const Target>(std::move(target));
}

void EdgeSource::_deliver(const relay::EdgeFrame& frame, bool newOrigin) {
  std::shared_ptr<const Target> target;
  std::optional<relay::FrameHeaders> served;
  {
    // Storing the frame and copying the target are one locked step; the callbacks then run without
    // the mutex, so a slow target does not hold up latestImage or serveTo.
    const std::lock_guard<std::mutex> lock(_mutex);
    _newest = frame;
    ++_frames;
    target = _target;
    served = _servedSize;
    if (target != nullptr) {
      _servedSize = frame.headers;
    }
  }
  if (target == nullptr) {
    return;
  }
  if (newOrigin && served && !sameSize(*served, frame.headers)) {
    target->resized(frame.headers);
  }
  target->frame(frame.message);
}

cv::Mat EdgeSource::latestImage() {
  std::shared_ptr<const networking::Buffer> message;
  std::uint64_t frames = 0;
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    frames = _frames;
    if (_newest) {
      message = _newest->message;
    }
  }
  if (message != nullptr && frames != _decodedFrames) {
    // Noted before the attempt, so a message that jpeg::decode refuses yields an empty image
    // without being tried again at each call.
    _decodedFrames = frames;
    try {
      _decoded = jpeg::decode(message->data() + kImageHead,
                              static_cast<std::size_t>(message->length()) - kImageHead);
    } catch (const jpeg::Refused&) {
      _decoded = cv::Mat();
    }
  }
  return _decoded;
}
