#include "Peer.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "FrameWrite.hpp"

namespace networking {

namespace {

// Parts of one gather write: up to this many frames' headers and payloads.
constexpr std::size_t kFramesPerWrite = 16;
// Gather writes per flush before the peer lets the others have a turn.
constexpr int kWritesPerTurn = 8;

}  // namespace

struct Peer::Batch {
  iovec parts[2 * kFramesPerWrite];
  std::size_t partCount = 0;
};

Peer::Peer(posix::Descriptor socket, std::shared_ptr<Mailbox> mailbox, bool listed)
    : _socket(std::move(socket)), _mailbox(std::move(mailbox)), _listed(listed) {}

Peer::~Peer() {
  _mailbox->close();
}

Peer::Flush Peer::flush(std::chrono::steady_clock::time_point now) {
  const bool wasBlocked = blocked();
  for (int write = 0; write < kWritesPerTurn; ++write) {
    if (_outgoing.empty() && !_mailbox->collect(_outgoing)) {
      return Flush::Idle;
    }
    if (!wasBlocked && write == 0) {
      // The stall clock starts when output starts to wait; the count of
      // acknowledged bytes is taken at the first stall check.
      _lastProgress = now;
      _acknowledgedKnown = false;
    }
    Batch batch;
    _gather(batch);
    const ssize_t written = writeParts(_socket.fd(), batch.parts, batch.partCount);
    if (written < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? Flush::Blocked : Flush::Failed;
    }
    _advance(static_cast<std::size_t>(written));
  }
  return Flush::Blocked;
}

// The head frame from where it stopped, then the frames after it.
void Peer::_gather(Batch& batch) const {
  std::size_t offset = _headWritten;
  std::size_t frames = 0;
  for (const OutgoingFrame& item : _outgoing) {
    if (frames == kFramesPerWrite) {
      break;
    }
    batch.partCount +=
        gatherFrame(item.header, *item.payload, offset, batch.parts + batch.partCount);
    offset = 0;
    ++frames;
  }
}

void Peer::_advance(std::size_t written) {
  _accepted += written;
  _mailbox->wrote(written);
  while (written > 0) {
    const OutgoingFrame& head = _outgoing.front();
    const std::size_t left = head.size() - _headWritten;
    if (written < left) {
      _headWritten += written;
      return;
    }
    written -= left;
    if (head.fromSlot) {
      _mailbox->completed();
    }
    _outgoing.pop_front();
    _headWritten = 0;
  }
}

std::uint64_t Peer::_acknowledged() const {
  int waiting = 0;  // unsent and unacknowledged bytes
  if (ioctl(_socket.fd(), SIOCOUTQ, &waiting) != 0 || waiting < 0) {
    return _lastAcknowledged;
  }
  return _accepted - std::min<std::uint64_t>(_accepted, static_cast<std::uint64_t>(waiting));
}

bool Peer::stalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout) {
  if (!blocked()) {
    return false;
  }
  const std::uint64_t acknowledged = _acknowledged();
  if (!_acknowledgedKnown || acknowledged != _lastAcknowledged) {
    _acknowledgedKnown = true;
    _lastAcknowledged = acknowledged;
    _lastProgress = now;
    return false;
  }
  return now - _lastProgress >= timeout;
}

FrameReader::Outcome Peer::read(std::uint32_t maxLength, int chunk,
                                std::chrono::steady_clock::time_point now) {
  const bool wasMidFrame = _reader.midFrame();
  const FrameReader::Outcome outcome = _reader.readFrom(_socket.fd(), maxLength, chunk, true);
  if (outcome == FrameReader::Outcome::Progress) {
    if (!wasMidFrame) {
      _frameStarted = now;
    }
    _lastRead = now;
  }
  return outcome;
}

}  // namespace networking
