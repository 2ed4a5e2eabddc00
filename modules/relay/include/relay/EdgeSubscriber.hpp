#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "networking/Buffer.hpp"
#include "relay/Connection.hpp"
#include "relay/FrameHeaders.hpp"
#include "relay/Settings.hpp"
#include "relay/Subscription.hpp"

namespace relay {

// One frame of the stream as the origin published it.
struct EdgeFrame {
  FrameHeaders headers;
  std::shared_ptr<const networking::Buffer> message;  // an image message, as received
};

// The edge's figures at one moment.
struct SubscriberFigures {
  ConnectionFigures connection;
  std::string origin;             // of the last frame delivered; empty before the first
  std::uint64_t received = 0;     // frames delivered
  std::uint64_t stale = 0;        // not newer than one delivered before
  std::uint64_t junk = 0;         // without valid headers or not an image message
  std::uint64_t skipped = 0;      // dropped for want of room, here or in libnats
  double secondsSinceFrame = -1;  // since the last frame delivered; -1 before the first
  bool originDown = false;        // no frame for the silence
};

// When an edge gives up waiting.
struct EdgeTiming {
  // No frame for this long: one line, and the origin counts as down.
  std::chrono::milliseconds silence{3000};
  // The longest wait for the origin's answer with the newest frame at start.
  std::chrono::milliseconds newestFrameWait{1000};
};

// Takes the frames of one stream from framesSubject(stream), after asking
// the origin for its newest one, and delivers those that are newer than the
// last delivered, in order, on a thread of its own. A frame of an origin id
// other than the last one's starts a new stream (the old id is retired:
// its late frames are stale). Junk is dropped and counted.
class EdgeSubscriber {
 public:
  // Called on the edge's thread with each frame; newOrigin for the first
  // frame of an origin instance (and the very first frame).
  using Deliver = std::function<void(const EdgeFrame& frame, bool newOrigin)>;

  // Frames held between libnats and the edge's thread, and in libnats for
  // the subscription (with 8 times kMaxFrameLength bytes).
  static constexpr std::size_t kPendingFrames = 8;
  // Origin ids remembered as retired.
  static constexpr std::size_t kRetiredOrigins = 8;

  EdgeSubscriber(const ConnectionSettings& settings, const std::string& stream, Deliver deliver,
                 Report report, EdgeTiming timing = {});
  // Stops and joins the thread, then unsubscribes and closes.
  ~EdgeSubscriber();
  EdgeSubscriber(const EdgeSubscriber&) = delete;
  EdgeSubscriber& operator=(const EdgeSubscriber&) = delete;

  SubscriberFigures figures() const;

 private:
  using Clock = std::chrono::steady_clock;

  // Checks a message from libnats and queues it; on libnats' thread or, for
  // the newest frame's answer, the edge's.
  void _take(natsMsg* message);
  void _run();
  void _askForNewest();
  // Delivers frame if it is newer than the last; edge thread only.
  void _order(EdgeFrame frame);
  // Whether the origin id was retired; edge thread only.
  bool _retired(const std::string& origin) const;
  void _setOrigin(const std::string& origin);

  const std::string _stream;
  const Deliver _deliver;
  const Report _report;
  const EdgeTiming _timing;
  Connection _connection;

  mutable std::mutex _mutex;  // guards _queue and _origin; held only to copy or swap
  std::condition_variable _wake;
  std::deque<EdgeFrame> _queue;
  std::string _origin;
  std::atomic<bool> _stopping;

  std::optional<FrameHeaders> _last;        // edge thread only
  std::deque<std::string> _retiredOrigins;  // edge thread only
  std::atomic<std::uint64_t> _received;
  std::atomic<std::uint64_t> _stale;
  std::atomic<std::uint64_t> _junk;
  std::atomic<std::uint64_t> _skipped;
  std::atomic<Clock::rep> _lastFrameAt;  // Clock ticks; 0 before the first
  std::atomic<bool> _originDown;

  std::unique_ptr<Subscription> _frames;
  std::thread _thread;  // last: starts once everything above is ready
};

}  // namespace relay
