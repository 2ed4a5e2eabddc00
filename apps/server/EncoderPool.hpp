#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "FrameSource.hpp"
#include "networking/Buffer.hpp"

// Encodes the frames that one thread submits on several threads at once, and
// sends the messages on a thread of its own in the order the frames were
// submitted: a message ready while an older frame is still being encoded
// waits for it, up to kLongestHold. Latest frame wins on both sides: a frame
// submitted while every encoder is busy replaces the one still waiting, and
// a message that is ready after a newer one went out is not sent; both count
// as dropped.
class EncoderPool {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest a ready message waits for an older frame's.
  static constexpr std::chrono::milliseconds kLongestHold{50};

  using Message = std::shared_ptr<const networking::Buffer>;
  // Called on an encoder thread: the frame's message. May throw.
  using Encode = std::function<Message(const SourceFrame& frame)>;
  // Called on the sending thread, one message at a time. May throw.
  using Send = std::function<void(const Message& message)>;

  // Starts encoders threads (at least 2: one encoder needs no pool) and the
  // sending thread.
  EncoderPool(int encoders, Encode encode, Send send);
  // Stops the threads, once the frames being encoded are done, and joins
  // them; what waits to be sent is dropped.
  ~EncoderPool();
  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;

  // From the one submitting thread. Rethrows, there, what an earlier encode
  // or send threw; the pool takes no frames after that.
  void submit(SourceFrame frame);
  // Frames dropped since the start.
  std::uint64_t dropped() const { return _dropped; }

 private:
  struct Job {
    std::uint64_t number;
    SourceFrame frame;
  };
  struct Done {
    std::uint64_t number;
    Message message;
    Clock::time_point ready;
  };

  void _encodeLoop();
  void _sendLoop();
  // Under the lock: whether the oldest ready message may go out now, else
  // when it may at the latest.
  bool _mayGo(const Done& oldest, Clock::time_point& until) const;
  // Under the lock: a frame no longer being encoded.
  void _finished(std::uint64_t number);
  // Keeps the first failure, for submit to rethrow.
  void _fail(std::exception_ptr failure);

  const Encode _encode;
  const Send _send;
  std::atomic<std::uint64_t> _dropped{0};

  std::mutex _mutex;  // guards everything below but the threads
  std::condition_variable _jobWaiting;
  std::condition_variable _doneWaiting;
  std::optional<Job> _waiting;           // the one frame no encoder has taken yet
  std::vector<Done> _done;               // encoded, not yet taken by the sending thread
  std::vector<std::uint64_t> _encoding;  // the frames the encoders hold
  std::uint64_t _submitted = 0;
  std::exception_ptr _failure;
  bool _stopping = false;

  std::vector<std::thread> _encoders;  // last: start once everything above is ready
  std::thread _sender;
};
