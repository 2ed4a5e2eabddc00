#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "networking/Buffer.hpp"
#include "relay/Connection.hpp"
#include "relay/FrameHeaders.hpp"
#include "relay/PublishTimes.hpp"
#include "relay/Settings.hpp"
#include "relay/Subscription.hpp"

namespace relay {

// The frame size message's figures for the frames offered.
struct FrameSize {
  int rows = 0;
  int columns = 0;
  int channels = 0;
};

// The origin's figures at one moment.
struct PublisherFigures {
  ConnectionFigures connection;
  std::string origin;              // this instance's id
  std::uint64_t published = 0;     // frames the server took
  std::uint64_t skipped = 0;       // offered but replaced by a newer one, or while disconnected
  std::uint64_t refused = 0;       // longer than the cluster takes
  std::uint64_t failed = 0;        // publish calls that failed (the write deadline passed)
  std::uint64_t infoRequests = 0;  // newest-frame requests answered
};

// Publishes the image messages of one stream to framesSubject(stream) with
// FrameHeaders, from a thread of its own that holds only the newest frame:
// offering never waits on the network, and a frame that has not gone out
// when a newer one comes is skipped (counted). While the connection is down
// the frames are skipped too, rather than queued to go out late. Answers
// requests on infoSubject(stream) with the newest frame published, headers
// and all.
class OriginPublisher {
 public:
  // Connects (see Connection) and starts the thread; report gets the
  // connection's lines and the first refusal of a frame too long.
  OriginPublisher(const ConnectionSettings& settings, const std::string& stream, Report report);
  // Stops and joins the thread, then unsubscribes and closes.
  ~OriginPublisher();
  OriginPublisher(const OriginPublisher&) = delete;
  OriginPublisher& operator=(const OriginPublisher&) = delete;

  // Makes message the newest frame to publish, with the size of its frame.
  // Never waits for the network.
  void offer(FrameSize size, std::shared_ptr<const networking::Buffer> message);

  PublisherFigures figures() const;
  // Durations of the publish calls.
  const PublishTimes& publishTimes() const { return _times; }

 private:
  struct Frame {
    FrameHeaders headers;
    std::shared_ptr<const networking::Buffer> message;
  };

  void _run();
  // Publishes one frame on the publisher thread.
  void _publish(Frame frame);
  // Answers one request for the newest frame, on the subscription's thread.
  void _answer(natsMsg* request);

  const std::string _subject;
  const std::string _origin;
  const Report _report;
  Connection _connection;

  mutable std::mutex _mutex;  // guards _pending and _newest; held only to copy or swap
  std::condition_variable _wake;
  std::optional<Frame> _pending;  // offered, not yet taken by the thread
  Frame _newest;                  // published last, for the requests
  std::atomic<bool> _stopping;

  std::uint64_t _sequence = 0;  // publisher thread only
  std::atomic<std::uint64_t> _published;
  std::atomic<std::uint64_t> _skipped;
  std::atomic<std::uint64_t> _refused;
  std::atomic<std::uint64_t> _failed;
  std::atomic<std::uint64_t> _infoRequests;
  PublishTimes _times;

  std::unique_ptr<Subscription> _info;  // after the frames' state it reads
  std::thread _thread;                  // last: starts once everything above is ready
};

}  // namespace relay
