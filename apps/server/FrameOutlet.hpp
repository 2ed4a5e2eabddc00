#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <opencv2/core.hpp>

#include "EncoderPool.hpp"
#include "FrameSource.hpp"
#include "http/ServerState.hpp"
#include "networking/Buffer.hpp"

// The way out for the frames of one thread: each becomes an image message
// (its JPEG stream wrapped as it came, or its pixels encoded) and is sent,
// in the order the frames came. With one encoder all of it happens on the
// calling thread; with more, the frames are encoded on a pool of threads
// (EncoderPool) and sent from its sending thread.
class FrameOutlet {
 public:
  using Message = EncoderPool::Message;
  // Whether anyone is there to receive a frame: nothing is encoded otherwise.
  using Wanted = std::function<bool()>;
  using Send = std::function<void(const Message& message)>;
  // Called on the publishing thread before a reopened source's first frame
  // when its size differs from the one announced, with that size: the frame
  // size message is to announce it from then on.
  using Resized = std::function<void(const jpeg::Shape& size)>;

  // announced: the size that the frame size message gives; encoders: 1 or more.
  FrameOutlet(cv::Size announced, int encoders, Wanted wanted, Send send, Resized resized);

  // From one thread. Throws what encoding or sending a frame threw.
  void publish(SourceFrame frame);
  // The ways the frames went, from any thread.
  http::FramePaths paths() const;

  // The encoders that keep up with a source of rate frames per second whose
  // frames are like sample, up to the machine's processor count: encodes
  // sample to time it.
  static int encodersFor(double rate, const cv::Mat& sample);

 private:
  Message _pack(const SourceFrame& frame);

  cv::Size _announced;  // the publishing thread's own
  const Wanted _wanted;
  const Send _send;
  const Resized _resized;
  std::atomic<std::uint64_t> _encoded{0};
  std::atomic<std::uint64_t> _passedThrough{0};
  std::atomic<std::uint64_t> _sizeDiffers{0};
  std::atomic<bool> _lastPassedThrough{false};
  std::unique_ptr<EncoderPool> _pool;  // none with one encoder; last: its threads use the above
};
