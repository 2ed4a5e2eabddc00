/*
 * Receives the frames of one stream and hands them on in order, on a thread of its own. libnats'
 * delivery thread runs _take, which checks a message and queues it; _run empties the queue and
 * passes each frame to _order, which drops what is old and calls _deliver. At its start _run also
 * asks the origin for its newest frame, so that a late joiner needn't wait for the next one.
 * _mutex guards the queue, _stopping and _origin, while _last and _retiredOrigins belong to the
 * _run thread alone.
 */
#include "relay/EdgeSubscriber.hpp"

#include <pthread.h>

#include <utility>

#include "relay/ImageMessage.hpp"

namespace relay {

EdgeSubscriber::EdgeSubscriber(const ConnectionSettings& settings, const std::string& stream,
                               Deliver deliver, Report report, EdgeTiming timing)
    : _stream(stream),
      _deliver(std::move(deliver)),
      _report(std::move(report)),
      _timing(timing),
      _connection(settings, _report),
      _stopping(false),
      _received(0),
      _stale(0),
      _junk(0),
      _skipped(0),
      _lastFrameAt(0),
      _originDown(false),
      _frames(std::make_unique<Subscription>(_connection.get(), framesSubject(stream),
                                             [this](natsMsg* message) { _take(message); })) {
  if (_frames->get() != nullptr) {
    // Bounds libnats' own queue in messages and in bytes; what it drops beyond that shows up in
    // figures().
    natsSubscription_SetPendingLimits(_frames->get(), static_cast<int>(kPendingFrames),
                                      static_cast<int>(kPendingFrames * kMaxFrameLength));
  }
  _thread = std::thread(&EdgeSubscriber::_run, this);
}

EdgeSubscriber::~EdgeSubscriber() {
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  // The thread goes first, and may take up to newestFrameWait if it is still in _askForNewest.
  // Resetting _frames then waits for the last _take, which needs the queue and the mutex alive.
  _thread.join();
  _frames.reset();
}

SubscriberFigures EdgeSubscriber::figures() const {
  SubscriberFigures figures;
  figures.connection = _connection.figures();
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    figures.origin = _origin;
  }
  figures.received = _received;
  figures.stale = _stale;
  figures.junk = _junk;
  int64_t droppedByNats = 0;
  if (_frames->get() != nullptr) {
    natsSubscription_GetDropped(_frames->get(), &droppedByNats);
  }
  // Frames are lost in two places, our full queue and libnats' pending limit: 3 here and 2 there
  // give 5.
  figures.skipped = _skipped + static_cast<std::uint64_t>(std::max<int64_t>(droppedByNats, 0));
  const Clock::rep last = _lastFrameAt;
  // 0 stands for no frame delivered yet; secondsSinceFrame then keeps its initial value.
  if (last != 0) {
    figures.secondsSinceFrame =
        std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(last)))
            .count();
  }
  figures.originDown = _originDown;
  return figures;
}

void EdgeSubscriber::_take(natsMsg* message) {
  const auto* data = reinterpret_cast<const unsigned char*>(natsMsg_GetData(message));
  const int length = natsMsg_GetDataLength(message);
  auto headers = readHeaders(message);
  if (!headers || length <= 0 || !isImageMessage(data, static_cast<std::size_t>(length))) {
    ++_junk;
    return;
  }
  auto bytes = std::make_shared<const networking::Buffer>(const_cast<unsigned char*>(data), length);
  bool full = false;
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    full = _queue.size() >= kPendingFrames;
    // The oldest frame makes room, so a slow _deliver costs old frames and the queue never exceeds
    // kPendingFrames.
    if (full) {
      _queue.pop_front();
    }
    _queue.push_back({std::move(*headers), std::move(bytes)});
  }
  if (full) {
    ++_skipped;
  }
  _wake.notify_one();
}

void EdgeSubscriber::_askForNewest() {
  natsMsg* answer = nullptr;
  const std::string subject = infoSubject(_stream);
  if (natsConnection_Request(&answer, _connection.get(), subject.c_str(), nullptr, 0,
                             _timing.newestFrameWait.count()) != NATS_OK) {
    return;  // no origin yet, or no cluster: the first frame will do
  }
  // An empty answer means the origin has published nothing yet. A real one takes the same path as
  // live frames; if a newer one was queued before it, _order counts it as stale.
  if (natsMsg_GetDataLength(answer) > 0) {
    _take(answer);
  }
  natsMsg_Destroy(answer);
}

void EdgeSubscriber::_run() {
  pthread_setname_np(pthread_self(), "fs-edge");  // for top -H
  _askForNewest();
  auto silentSince = Clock::now();
  while (true) {
    std::deque<EdgeFrame> frames;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      const bool woken = _wake.wait_until(lock, silentSince + _timing.silence,
                                          [this] { return _stopping || !_queue.empty(); });
      if (_stopping) {
        return;
      }
      if (!woken) {
        // _report runs without the lock, which _take and figures() need.
        lock.unlock();
        if (!_originDown.exchange(true)) {
          _report("no frame of the stream " + _stream + " for " +
                  std::to_string(_timing.silence.count()) + " ms; still waiting");
        }
        // Starts a new period; with the old deadline already past, wait_until would return at once
        // and the loop would spin.
        silentSince = Clock::now();
        continue;
      }
      frames.swap(_queue);
    }
    // Only delivered frames end a silence: if the whole batch was stale, _received is unchanged
    // and the deadline stays.
    const std::uint64_t before = _received;
    for (auto& frame : frames) {
      _order(std::move(frame));
    }
    if (_received != before) {
      silentSince = Clock::now();
      if (_originDown.exchange(false)) {
        _report("frames of the stream " + _stream + " again");
      }
    }
  }
}

void EdgeSubscriber::_order(EdgeFrame frame) {
  const FrameHeaders& headers = frame.headers;
  const bool newOrigin = !_last || headers.origin != _last->origin;
  // After sequence 5 of an origin, 5 and lower are stale, while 6 or 9 pass, so gaps are allowed.
  // A new origin may start at any number, but a retired one can't return, or late frames of an old
  // publisher would switch the stream back and forth.
  if ((!newOrigin && headers.sequence <= _last->sequence) || _retired(headers.origin)) {
    ++_stale;
    return;
  }
  if (newOrigin) {
    if (_last) {
      _retiredOrigins.push_back(_last->origin);
      // Keeps the list short; an origin pushed out of it would count as new again.
      if (_retiredOrigins.size() > kRetiredOrigins) {
        _retiredOrigins.pop_front();
      }
    }
    _setOrigin(headers.origin);
  }
  _last = headers;
  _deliver(frame, newOrigin);
  _lastFrameAt = Clock::now().time_since_epoch().count();
  ++_received;
}

bool EdgeSubscriber::_retired(const std::string& origin) const {
  for (const auto& retired : _retiredOrigins) {
    if (retired == origin) {
      return true;
    }
  }
  return false;
}

void EdgeSubscriber::_setOrigin(const std::string& origin) {
  const std::lock_guard<std::mutex> lock(_mutex);
  _origin = origin;
}

}  // namespace relay
