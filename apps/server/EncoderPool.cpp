/*
 * Moves each frame from the single slot _waiting, through an encoder thread, into _done, from
 * where the sending thread takes the lowest number first. The numbers of frames in the encoders'
 * hands stand in _encoding, by which the sender knows that an older message may still come. One
 * mutex guards this state and is released while the callbacks run. A callback's failure is kept
 * and surfaces in the next submit.
 */
#include "EncoderPool.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

EncoderPool::EncoderPool(int encoders, Encode encode, Send send)
    : _encode(std::move(encode)), _send(std::move(send)) {
  if (encoders < 2) {
    throw std::invalid_argument("an encoder pool needs two encoders or more");
  }
  for (int n = 0; n < encoders; ++n) {
    _encoders.emplace_back(&EncoderPool::_encodeLoop, this);
  }
  _sender = std::thread(&EncoderPool::_sendLoop, this);
}

EncoderPool::~EncoderPool() {
  {
    // Set under the lock, so that a thread between testing its condition and falling asleep cannot
    // miss the wake-up.
    const std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _jobWaiting.notify_all();
  _doneWaiting.notify_all();
  for (std::thread& encoder : _encoders) {
    encoder.join();
  }
  _sender.join();
}

void EncoderPool::submit(SourceFrame frame) {
  std::exception_ptr failure;
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    failure = _failure;
    if (!failure) {
      if (_waiting) {
        ++_dropped;
      }
      _waiting = Job{_submitted++, std::move(frame)};
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  _jobWaiting.notify_one();
}

void EncoderPool::_encodeLoop() {
  for (;;) {
    std::unique_lock<std::mutex> lock(_mutex);
    _jobWaiting.wait(lock, [this] { return _stopping || _waiting; });
    if (_stopping) {
      return;
    }
    Job job = std::move(*_waiting);
    _waiting.reset();
    // Entered under the same lock that empties _waiting, so the sender cannot overlook an older
    // frame just taken.
    _encoding.push_back(job.number);
    lock.unlock();
    Message message;
    std::exception_ptr failure;
    try {
      message = _encode(job.frame);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Called with the lock released, since _fail locks the mutex itself.
      _fail(failure);
    }
    lock.lock();
    _finished(job.number);
    if (!failure) {
      _done.push_back({job.number, std::move(message), Clock::now()});
    }
    lock.unlock();
    // Needed after a failure too: the sender may be holding a newer message for this frame.
    _doneWaiting.notify_one();
  }
}

void EncoderPool::_finished(std::uint64_t number) {
  _encoding.erase(std::find(_encoding.begin(), _encoding.end(), number));
}

bool EncoderPool::_mayGo(const Done& oldest, Clock::time_point& until) const {
  const bool olderEncoding =
      std::any_of(_encoding.begin(), _encoding.end(),
                  [&oldest](std::uint64_t number) { return number < oldest.number; });
  // A message ready at 100 ms while an older frame is encoding goes out by about 150 ms.
  until = oldest.ready + kLongestHold;
  return !olderEncoding || Clock::now() >= until;
}

void EncoderPool::_sendLoop() {
  std::uint64_t next = 0;  // the oldest frame that may still go out
  std::unique_lock<std::mutex> lock(_mutex);
  for (;;) {
    _doneWaiting.wait(lock, [this] { return _stopping || !_done.empty(); });
    if (_stopping) {
      return;
    }
    const auto oldest =
        std::min_element(_done.begin(), _done.end(),
                         [](const Done& a, const Done& b) { return a.number < b.number; });
    Clock::time_point until;
    if (!_mayGo(*oldest, until)) {
      // The wait releases the lock, so _done may have changed: start over and look for the oldest
      // again.
      _doneWaiting.wait_until(lock, until);
      continue;
    }
    const Done done = std::move(*oldest);
    _done.erase(oldest);
    lock.unlock();
    // If 5 went out after its hold, next is 6, and 4, finishing late, is dropped.
    if (done.number < next) {
      ++_dropped;  // a newer frame went out first
    } else {
      next = done.number + 1;
      try {
        _send(done.message);
      } catch (...) {
        _fail(std::current_exception());
      }
    }
    lock.lock();
  }
}

void EncoderPool::_fail(std::exception_ptr failure) {
  const std::lock_guard<std::mutex> lock(_mutex);
  if (!_failure) {
    _failure = std::move(failure);
  }
}
