#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "networking/Buffer.hpp"
#include "posix/StopRequests.hpp"
#include "relay/EdgeSubscriber.hpp"

// An edge's source: the frames of a stream on a NATS cluster, served to the
// edge's own viewers as they were received, never decoded and encoded again;
// decoded only for the window, when there is one.
class EdgeSource {
 public:
  // Where the frames go once the server is up; called on the edge's thread.
  struct Target {
    // Each frame's image message, in order.
    std::function<void(std::shared_ptr<const networking::Buffer>)> frame;
    // Before the first frame of an origin whose frame size differs from the
    // last one's.
    std::function<void(const relay::FrameHeaders&)> resized;
  };

  EdgeSource(const relay::ConnectionSettings& settings, const std::string& stream,
             relay::EdgeTiming timing, relay::Report report);

  // Waits for the stream's first frame; none when a stop came first.
  std::optional<relay::EdgeFrame> first(posix::StopRequests& stop);
  // Sends every frame after the first to target, from now on.
  void serveTo(Target target);
  // The newest frame, decoded once for each new frame; empty before the
  // first and for a frame that does not decode.
  cv::Mat latestImage();

  // Stops taking frames: no target is called once it returns, and the
  // figures stay those of the moment.
  void stop();
  relay::SubscriberFigures figures() const;

 private:
  // On the edge's thread.
  void _deliver(const relay::EdgeFrame& frame, bool newOrigin);

  mutable std::mutex _mutex;  // guards the four below; held only to copy or swap
  std::optional<relay::EdgeFrame> _newest;
  std::uint64_t _frames = 0;  // delivered so far
  std::shared_ptr<const Target> _target;
  std::optional<relay::FrameHeaders> _servedSize;  // of the frames the target got

  std::uint64_t _decodedFrames = 0;  // window thread only
  cv::Mat _decoded;                  // window thread only

  mutable std::mutex _subscriberMutex;    // guards _subscriber and _lastFigures; copy or swap only
  relay::SubscriberFigures _lastFigures;  // once stopped
  // Last: delivers once everything above is ready.
  std::unique_ptr<relay::EdgeSubscriber> _subscriber;
};
