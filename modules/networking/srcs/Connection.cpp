#include "Connection.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "FrameWrite.hpp"

namespace networking {

namespace {

// Parts of one gather write: up to this many frames' headers and payloads.
constexpr std::size_t kFramesPerWrite = 16;
// Gather writes per flush before the connection lets the others have a turn.
constexpr int kWritesPerTurn = 8;

std::string dottedAddress(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

// What one gather write sends: copies of the headers and holders of the
// payloads, so that the queue may change while the write runs.
struct Connection::Batch {
  unsigned char headers[kFramesPerWrite][kFrameHeaderSize];
  std::shared_ptr<const Buffer> payloads[kFramesPerWrite];
  iovec parts[2 * kFramesPerWrite];
  std::size_t partCount = 0;
};

Connection::Connection(posix::Descriptor socket, const sockaddr_in& peer)
    : _socket(std::move(socket)) {
  _stats.address = dottedAddress(peer.sin_addr);
  _stats.port = ntohs(peer.sin_port);
  _stats.connectedSince = std::chrono::system_clock::now();
}

Connection::Next Connection::queue(std::shared_ptr<const Buffer> payload, bool replaceable,
                                   bool mayWrite) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_closed) {
    return Next::Nothing;
  }
  if (replaceable) {
    const auto waiting = std::find_if(_queue.begin(), _queue.end(), [](const Outgoing& item) {
      return item.replaceable && !item.started;
    });
    if (waiting != _queue.end()) {
      _stats.bytesQueued -= waiting->size();
      ++_stats.framesSkipped;
      _queue.erase(waiting);
    }
  }
  if (_queue.empty()) {
    _lastProgress = std::chrono::steady_clock::now();
  }
  Outgoing item{std::move(payload), {}, replaceable, false};
  writeFrameHeader(static_cast<std::uint32_t>(item.payload->length()), item.header);
  _stats.bytesQueued += item.size();
  _queue.push_back(std::move(item));
  if (mayWrite && _queue.size() == 1 && !_writing && !_flushRequested) {
    _writing = true;
    return Next::Write;
  }
  return std::exchange(_flushRequested, true) ? Next::Nothing : Next::Ask;
}

bool Connection::writeAhead() {
  const Step step = _writeOnce();
  if (step == Step::Empty) {
    return false;
  }
  std::lock_guard<std::mutex> lock(_mutex);
  return _release();
}

void Connection::waitForRoom(std::size_t limit) {
  std::unique_lock<std::mutex> lock(_mutex);
  if (_stats.bytesQueued <= limit) {
    return;
  }
  // Resumes once half the limit is free, so that a sender and the I/O thread
  // do not take turns message by message.
  _wakeAt = limit / 2;
  ++_waiters;
  _room.wait(lock, [&] { return _closed || _stats.bytesQueued <= _wakeAt; });
  --_waiters;
}

Connection::Flush Connection::flush() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_writing) {
      _flushRequested = false;
      _deferred = true;
      return Flush::Deferred;
    }
    _writing = true;
  }
  Step step = Step::Wrote;
  for (int write = 0; write < kWritesPerTurn && step == Step::Wrote; ++write) {
    step = _writeOnce();
  }
  if (step == Step::Empty) {
    return Flush::Drained;
  }
  // The rest stays with the I/O thread, which writes again when the socket
  // is writable: nobody else takes the claim meanwhile.
  std::lock_guard<std::mutex> lock(_mutex);
  _writing = false;
  _flushRequested = true;
  return step == Step::Failed ? Flush::Failed : Flush::Blocked;
}

Connection::Step Connection::_writeOnce() {
  Batch batch;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_queue.empty()) {
      // Found empty and let go under the same lock, so that whoever queues
      // next finds neither a writer nor a request and writes at once.
      _writing = false;
      _flushRequested = false;
      return Step::Empty;
    }
    _gather(batch);
  }
  const ssize_t written = writeParts(_socket.fd(), batch.parts, batch.partCount);
  if (written < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Blocked : Step::Failed;
  }
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_closed) {
    _advance(static_cast<std::size_t>(written));
  }
  return Step::Wrote;
}

bool Connection::_release() {
  _writing = false;
  if (_closed) {
    return false;
  }
  const bool deferred = std::exchange(_deferred, false);
  if (_queue.empty() && !deferred) {
    return false;
  }
  return !std::exchange(_flushRequested, true);
}

// The head frame from where it stopped, then the frames after it that can no
// longer be replaced; every frame gathered counts as started.
void Connection::_gather(Batch& batch) {
  std::size_t offset = _headWritten;
  std::size_t frames = 0;
  for (Outgoing& item : _queue) {
    if (frames == kFramesPerWrite || (frames > 0 && item.replaceable)) {
      break;
    }
    item.started = true;
    std::copy(std::begin(item.header), std::end(item.header), batch.headers[frames]);
    batch.payloads[frames] = item.payload;
    batch.partCount += gatherFrame(batch.headers[frames], *batch.payloads[frames], offset,
                                   batch.parts + batch.partCount);
    offset = 0;
    ++frames;
  }
}

void Connection::_advance(std::size_t written) {
  _lastProgress = std::chrono::steady_clock::now();
  _stats.bytesSent += written;
  _stats.bytesQueued -= written;
  while (written > 0) {
    const Outgoing& head = _queue.front();
    const std::size_t left = head.size() - _headWritten;
    if (written < left) {
      _headWritten += written;
      break;
    }
    written -= left;
    if (head.replaceable) {
      ++_stats.framesSent;
    }
    _queue.pop_front();
    _headWritten = 0;
  }
  if (_waiters > 0 && _stats.bytesQueued <= _wakeAt) {
    _room.notify_all();
  }
}

std::chrono::steady_clock::time_point Connection::stallDeadline(
    std::chrono::milliseconds timeout) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _queue.empty() ? std::chrono::steady_clock::time_point::max() : _lastProgress + timeout;
}

void Connection::close() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _closed = true;
    _queue.clear();
    _headWritten = 0;
    _stats.bytesQueued = 0;
  }
  _room.notify_all();
  shutdown(_socket.fd(), SHUT_RDWR);
}

ViewerStats Connection::stats() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _stats;
}

}  // namespace networking
