#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "FrameSource.hpp"

// Captures the frames of a source, scales them to the size of the first
// one, and hands each to a callback that encodes and sends it, all on a
// thread of its own, so that the window loop never waits for a camera or an
// encoder. The pace is the source's own; a cap, when set, drops the frames
// that come sooner than it allows. Read as received, the JPEG streams of a
// source go on as they came, whatever their size. The first frame of a
// source opened again sets the size anew.
class CaptureThread {
 public:
  // Called on the capture thread with each frame, its pixels at the first
  // one's size.
  using Publish = std::function<void(SourceFrame frame)>;
  // Called on the capture thread once, when the source delivers no more
  // frames or publishing one throws, with the reason; the thread ends after
  // it.
  using Ended = std::function<void(const std::string& why)>;

  // Starts the thread. first: the source's first frame, already read, which
  // sets the size of every frame and goes out first; cap: the most frames
  // per second to send (0: no cap); asReceived: the source is read through
  // FrameSource::nextFrame as received, else for its pixels.
  CaptureThread(std::unique_ptr<FrameSource> source, SourceFrame first, double cap, bool asReceived,
                Publish publish, Ended ended);
  // Stops and joins the thread.
  ~CaptureThread();
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  // The latest frame, sharing its pixels, kept as soon as it is scaled: a
  // new matrix for every frame. A JPEG stream is decoded here, once, when it
  // is the latest frame asked for: from one thread only.
  cv::Mat latest() const;

 private:
  using Clock = std::chrono::steady_clock;

  void _run(SourceFrame frame);
  // Scales one frame, keeps it as the latest and publishes it.
  void _send(SourceFrame frame);
  // Whether the cap lets a frame captured at now go out.
  bool _admitted(Clock::time_point now);
  // Sleeps until then; false when a stop came first.
  bool _sleepUntil(Clock::time_point then);

  const std::unique_ptr<FrameSource> _source;
  cv::Size _size;                      // capture thread only, after the constructor
  const Clock::duration _capInterval;  // zero: no cap
  const bool _asReceived;
  Clock::time_point _nextAdmitted;  // capture thread only
  const Publish _publish;
  const Ended _ended;

  mutable std::mutex _mutex;  // guards _latest, and orders _stopping with the sleeps
  std::condition_variable _wake;
  std::atomic<bool> _stopping;
  SourceFrame _latest;
  // latest's caller's own: the last JPEG stream it decoded, and its image.
  mutable std::shared_ptr<const encoding::Bytearray> _decodedJpeg;
  mutable cv::Mat _decoded;
  std::thread _thread;  // last: starts once everything above is ready
};
