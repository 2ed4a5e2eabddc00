/*
 * Hands each published frame to the slots of all registered streams and keeps it as the newest for
 * snapshots and late joiners. A stream with an empty slot is parked in _waiting with its
 * connection suspended, until publish or stop swaps that list out and resumes it. One mutex covers
 * all of this state.
 */
#include "FrameHub.hpp"

#include <algorithm>
#include <utility>

#include "Stream.hpp"

namespace http {

namespace {

void resumeAll(const std::vector<MHD_Connection*>& connections) {
  for (MHD_Connection* connection : connections) {
    MHD_resume_connection(connection);
  }
}

}  // namespace

void FrameHub::publish(std::shared_ptr<const Frame> frame) {
  const auto now = FrameRate::Clock::now();
  std::vector<MHD_Connection*> waiting;
  // Frames that the slots let go, released outside the lock.
  std::vector<std::shared_ptr<const Frame>> replaced;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    replaced.reserve(_streams.size());
    for (Stream* stream : _streams) {
      replaced.push_back(stream->slot().offer(frame, frame->partSize()));
    }
    // The frame is moved only after every slot was offered it; the first one published gets
    // sequence 1.
    _newest = Published{std::move(frame), _newest.sequence + 1};
    _rate.count(now);
    waiting.swap(_waiting);
  }
  resumeAll(waiting);
}

FrameHub::Next FrameHub::next(Stream& stream, MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_stopped) {
    return Next{{}, true};
  }
  // Checked under the same lock that publish offers under, so no frame can slip in between finding
  // the slot empty and joining _waiting.
  if (stream.slot().waiting()) {
    return Next{stream.slot().take(), false};
  }
  // Suspended under the lock: publish resumes what it takes from _waiting
  // only after releasing it, so no connection is resumed before it is
  // suspended (which the library forbids).
  _waiting.push_back(connection);
  MHD_suspend_connection(connection);
  return Next{};
}

Published FrameHub::newest() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _newest;
}

void FrameHub::stop() {
  std::vector<MHD_Connection*> waiting;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Set in the same locked step that empties _waiting: a later call of next sees it and does not
    // suspend, so no connection is left suspended with nobody to resume it.
    _stopped = true;
    waiting.swap(_waiting);
  }
  resumeAll(waiting);
}

void FrameHub::add(Stream* stream) {
  std::lock_guard<std::mutex> lock(_mutex);
  _streams.push_back(stream);
  if (_newest.frame != nullptr) {
    stream->slot().offer(_newest.frame, _newest.frame->partSize());
  }
}

// The hub holds plain pointers that publish and streamStats follow, so a stream must be removed
// before it is destroyed.
void FrameHub::remove(const Stream* stream) {
  std::lock_guard<std::mutex> lock(_mutex);
  _streams.erase(std::remove(_streams.begin(), _streams.end(), stream), _streams.end());
}

std::size_t FrameHub::streams() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _streams.size();
}

std::vector<networking::ViewerStats> FrameHub::streamStats() const {
  std::vector<networking::ViewerStats> stats;
  std::lock_guard<std::mutex> lock(_mutex);
  stats.reserve(_streams.size());
  for (const Stream* stream : _streams) {
    stats.push_back(stream->stats());
  }
  return stats;
}

std::uint64_t FrameHub::published() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _newest.sequence;
}

double FrameHub::framesPerSecond() const {
  const auto now = FrameRate::Clock::now();
  std::lock_guard<std::mutex> lock(_mutex);
  return _rate.perSecond(now);
}

}  // namespace http
