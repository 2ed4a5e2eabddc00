/*
 * Runs a frame source on a thread of its own: a frame that the rate cap admits is scaled if need
 * be, kept as the latest and published; then the thread waits for the source's pace and fetches
 * the next. _mutex guards _latest, and _wake ends a wait when the destructor sets _stopping. Both
 * callbacks run on the capture thread, so neither may destroy the object, which would make the
 * thread join itself.
 */
#include "CaptureThread.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace {

// A frame that comes this share of the cap's interval early still goes out,
// so that the jitter of a source at the cap's own rate drops nothing.
constexpr double kCapSlack = 0.25;

std::chrono::steady_clock::duration intervalOf(double rate) {
  // Zero stands for no pacing or no cap; a rate of 25 gives 40 ms.
  if (rate <= 0) {
    return std::chrono::steady_clock::duration::zero();
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / rate));
}

}  // namespace

CaptureThread::CaptureThread(std::unique_ptr<FrameSource> source, SourceFrame first, double cap,
                             bool asReceived, Publish publish, Ended ended)
    : _source(std::move(source)),
      _size(first.isJpeg() ? cv::Size(first.shape.columns, first.shape.rows) : first.image.size()),
      _capInterval(intervalOf(cap)),
      _asReceived(asReceived),
      _nextAdmitted(Clock::now()),
      _publish(std::move(publish)),
      _ended(std::move(ended)),
      _stopping(false),
      _thread(&CaptureThread::_run, this, std::move(first)) {}

CaptureThread::~CaptureThread() {
  {
    // Set under the lock, so that _sleepUntil cannot check the flag, miss the notification and
    // then sleep on.
    const std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  _source->cancel();
  _thread.join();
}

// Only the copy is made under the lock, so decoding does not hold up the capture thread. The
// decoded image is cached without a lock, so this is for one calling thread at a time.
cv::Mat CaptureThread::latest() const {
  SourceFrame latest;
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    latest = _latest;
  }
  if (!latest.isJpeg()) {
    return latest.image;
  }
  if (latest.jpeg != _decodedJpeg) {
    _decoded = jpeg::decode(latest.jpeg->data(), latest.jpeg->size());
    _decodedJpeg = latest.jpeg;
  }
  return _decoded;
}

void CaptureThread::_run(SourceFrame frame) {
  const Clock::duration interval = intervalOf(_source->rate());
  Clock::time_point due = Clock::now();
  while (!_stopping) {
    try {
      if (_admitted(Clock::now())) {
        _send(std::move(frame));
      }
    } catch (const std::exception& error) {
      _ended("a frame could not be sent: " + reasonOf(error));
      return;
    }
    if (interval != Clock::duration::zero()) {
      // A source that fell behind by more than a frame starts afresh, rather
      // than catching up in a burst.
      due = std::max(due + interval, Clock::now() - interval);
      if (!_sleepUntil(due)) {
        return;
      }
    }
    try {
      // Refills frame, which was moved from if it was sent.
      frame = _source->nextFrame(_asReceived);
    } catch (const std::exception& error) {
      // While stopping, a failed fetch is an expected result of cancel and is not reported.
      if (!_stopping) {
        _ended(reasonOf(error));
      }
      return;
    }
  }
}

bool CaptureThread::_admitted(Clock::time_point now) {
  if (_capInterval == Clock::duration::zero()) {
    return true;
  }
  const auto slack = std::chrono::duration_cast<Clock::duration>(_capInterval * kCapSlack);
  if (now + slack < _nextAdmitted) {
    return false;
  }
  // Counted from the schedule, not the arrival, so early frames do not raise the rate: with an
  // interval of 100 ms, a frame at 80 for the slot at 100 passes and the next slot is 200. After a
  // gap longer than the interval the schedule restarts: a frame at 250 for that slot sets 350.
  _nextAdmitted =
      now - _nextAdmitted > _capInterval ? now + _capInterval : _nextAdmitted + _capInterval;
  return true;
}

void CaptureThread::_send(SourceFrame frame) {
  if (frame.reopened) {
    _size = cv::Size(frame.size().columns, frame.size().rows);
  }
  if (!frame.isJpeg() && frame.image.size() != _size) {
    cv::Mat scaled;
    cv::resize(frame.image, scaled, _size, 0, 0, cv::INTER_AREA);
    frame.image = scaled;
  }
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _latest = frame;
  }
  // Outside the lock, so that latest does not wait for the publishing.
  _publish(std::move(frame));
}

bool CaptureThread::_sleepUntil(Clock::time_point then) {
  std::unique_lock<std::mutex> lock(_mutex);
  return !_wake.wait_until(lock, then, [this] { return _stopping.load(); });
}
