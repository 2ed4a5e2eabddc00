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
    lock.unlock();
    Message message;
    try {
      message = _encode(job.frame);
    } catch (...) {
      _fail(std::current_exception());
      continue;
    }
    lock.lock();
    _done.push_back({job.number, std::move(message)});
    lock.unlock();
    _doneWaiting.notify_one();
  }
}

void EncoderPool::_sendLoop() {
  std::uint64_t next = 0;  // the oldest frame that may still go out
  std::vector<Done> taken;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _doneWaiting.wait(lock, [this] { return _stopping || !_done.empty(); });
      if (_stopping) {
        return;
      }
      taken.clear();
      std::swap(taken, _done);
    }
    std::sort(taken.begin(), taken.end(),
              [](const Done& a, const Done& b) { return a.number < b.number; });
    for (const Done& done : taken) {
      if (done.number < next) {
        ++_dropped;  // a newer frame went out first
        continue;
      }
      next = done.number + 1;
      try {
        _send(done.message);
      } catch (...) {
        _fail(std::current_exception());
      }
    }
  }
}

void EncoderPool::_fail(std::exception_ptr failure) {
  const std::lock_guard<std::mutex> lock(_mutex);
  if (!_failure) {
    _failure = std::move(failure);
  }
}
