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
  if (rate <= 0) {
    return std::chrono::steady_clock::duration::zero();
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / rate));
}

}  // namespace

CaptureThread::CaptureThread(std::unique_ptr<FrameSource> source, cv::Mat first, double cap,
                             Publish publish, Ended ended)
    : _source(std::move(source)),
      _size(first.size()),
      _capInterval(intervalOf(cap)),
      _nextAdmitted(Clock::now()),
      _publish(std::move(publish)),
      _ended(std::move(ended)),
      _stopping(false),
      _thread(&CaptureThread::_run, this, std::move(first)) {}

CaptureThread::~CaptureThread() {
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  _thread.join();
}

cv::Mat CaptureThread::latest() const {
  const std::lock_guard<std::mutex> lock(_mutex);
  return _latest;
}

void CaptureThread::_run(cv::Mat frame) {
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
      frame = _source->next();
    } catch (const std::exception& error) {
      _ended(reasonOf(error));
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
  _nextAdmitted =
      now - _nextAdmitted > _capInterval ? now + _capInterval : _nextAdmitted + _capInterval;
  return true;
}

void CaptureThread::_send(cv::Mat frame) {
  if (frame.size() != _size) {
    cv::Mat scaled;
    cv::resize(frame, scaled, _size, 0, 0, cv::INTER_AREA);
    frame = scaled;
  }
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _latest = frame;
  }
  _publish(frame);
}

bool CaptureThread::_sleepUntil(Clock::time_point then) {
  std::unique_lock<std::mutex> lock(_mutex);
  return !_wake.wait_until(lock, then, [this] { return _stopping.load(); });
}
