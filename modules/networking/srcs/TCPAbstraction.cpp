/*
 * Builds length-prefixed frames and writes them to stream sockets, with waits that a stop request
 * can end. _sendFrame checks the length, then alternates gatherFrame and writeParts until the
 * frame is out, calling _awaitReady when the socket is full. _awaitReady watches the stop event
 * beside the socket and relies on _poll for the timing; a stall or a stop surfaces as
 * DisconnectedException.
 */
#include "networking/TCPAbstraction.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "FrameWrite.hpp"

namespace networking {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

FrameTooLongError::FrameTooLongError(std::uint64_t length, std::uint32_t limit)
    : std::length_error("payload of " + std::to_string(length) +
                        " bytes is over the frame length limit of " + std::to_string(limit)) {}

// Two marker bytes, then the length with its highest byte first: 258 becomes 0, 0, 1, 2.
void writeFrameHeader(std::uint32_t length, unsigned char (&header)[kFrameHeaderSize]) {
  header[0] = '!';
  header[1] = 'i';
  header[2] = static_cast<unsigned char>(length >> 24);
  header[3] = static_cast<unsigned char>(length >> 16);
  header[4] = static_cast<unsigned char>(length >> 8);
  header[5] = static_cast<unsigned char>(length);
}

// Describes what remains of a frame after offset bytes, header included; parts needs room for two
// entries. For a 10-byte payload, offset 0 gives two parts, kFrameHeaderSize + 3 gives one part of
// 7 bytes, and the full size gives none.
std::size_t gatherFrame(const unsigned char (&header)[kFrameHeaderSize], const Buffer& payload,
                        std::size_t offset, iovec* parts) {
  std::size_t count = 0;
  if (offset < kFrameHeaderSize) {
    // iovec has no const form; sendmsg only reads through the pointer.
    parts[count++] = {const_cast<unsigned char*>(header + offset), kFrameHeaderSize - offset};
    offset = kFrameHeaderSize;
  }
  const std::size_t payloadOffset = offset - kFrameHeaderSize;
  const auto length = static_cast<std::size_t>(payload.length());
  if (payloadOffset < length) {
    parts[count++] = {payload.data() + payloadOffset, length - payloadOffset};
  }
  return count;
}

ssize_t writeParts(int socket, iovec* parts, std::size_t count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  ssize_t written = 0;
  do {
    // A closed connection yields EPIPE instead of a SIGPIPE that could end the process, and a full
    // socket yields EAGAIN even if its descriptor is blocking. The result may cover only some of
    // the bytes.
    written = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (written < 0 && errno == EINTR);
  return written;
}

TCPAbstraction::TCPAbstraction(int bufSize, milliseconds stallTimeout)
    : mainSocket(-1),
      connected(false),
      bufferSize(bufSize),
      _stallTimeout(stallTimeout),
      _maxFrameLength(kMaxFrameLength) {}

TCPAbstraction::~TCPAbstraction() {
  _closeMainSocket();
}

void TCPAbstraction::_closeMainSocket() {
  if (mainSocket >= 0) {
    close(mainSocket);
    mainSocket = -1;
  }
}

bool TCPAbstraction::_awaitingMessage(int socket) {
  if (!connected) {
    return false;
  }
  pollfd fd{socket, POLLIN, 0};
  // A failed poll reports the socket readable: the next read tells what is wrong.
  return ::poll(&fd, 1, 0) != 0;
}

void TCPAbstraction::_checkFrameLength(std::size_t length) const {
  // Read once, so that the exception reports the limit that was compared.
  const std::uint32_t limit = _maxFrameLength;
  if (length > limit) {
    throw FrameTooLongError(length, limit);
  }
}

void TCPAbstraction::_sendFrame(int socket, const Buffer& data) {
  // Comes before the connected test, so an overlong payload throws even without a connection, and
  // before the cast to 32 bits, which could otherwise cut the length.
  _checkFrameLength(static_cast<std::size_t>(data.length()));
  if (!connected) {
    return;
  }
  unsigned char header[kFrameHeaderSize];
  writeFrameHeader(static_cast<std::uint32_t>(data.length()), header);
  const std::size_t total = kFrameHeaderSize + static_cast<std::size_t>(data.length());
  std::size_t done = 0;
  steady_clock::time_point lastProgress = steady_clock::now();
  while (done < total) {
    iovec parts[2];
    const ssize_t written = writeParts(socket, parts, gatherFrame(header, data, done, parts));
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      lastProgress = steady_clock::now();
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Counted from the last written byte, not from the start: with a limit of 5000 ms, a write
      // at 3000 ms moves the deadline to 8000 ms, so a slow but steady receiver is kept.
      const steady_clock::time_point deadline = _stallTimeout == kNoTimeLimit
                                                    ? steady_clock::time_point::max()
                                                    : lastProgress + _stallTimeout;
      if (!_awaitReady(socket, POLLOUT, deadline)) {
        throw DisconnectedException();
      }
    } else {
      throw DisconnectedException();
    }
  }
}

bool TCPAbstraction::_awaitReady(int socket, short events, steady_clock::time_point deadline) {
  for (;;) {
    milliseconds wait = kNoTimeLimit;
    if (deadline != steady_clock::time_point::max()) {
      // Rounded up, so that 0.4 ms left waits 1 ms rather than counting as expired.
      wait = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
      if (wait <= milliseconds::zero()) {
        return false;
      }
    }
    pollfd fds[] = {{socket, events, 0}, {_stopEvent.fd(), POLLIN, 0}};
    const int ready = _poll(fds, 2, wait);
    // Tested before the socket, so a stop wins when both are ready. The event is not cleared here
    // and goes on ending waits until _clearStop.
    if (fds[1].revents != 0) {
      throw DisconnectedException();
    }
    // An error or hang-up also counts as ready; the caller's next write reports it. After a failed
    // poll the loop tries again.
    if (ready > 0) {
      return true;
    }
  }
}

void TCPAbstraction::_requestStop() {
  _stopEvent.notify();
}

void TCPAbstraction::_clearStop() {
  _stopEvent.clear();
}

int TCPAbstraction::_poll(pollfd* fds, std::size_t count, milliseconds timeout) {
  // Fixed once, so that signals do not lengthen the wait: a 100 ms wait interrupted after 30 ms
  // resumes with 70.
  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout != kNoTimeLimit) {
      const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
      wait = left > milliseconds::zero() ? static_cast<int>(left.count()) : 0;
    }
    const int ready = ::poll(fds, count, wait);
    if (ready >= 0) {
      return ready;
    }
    if (errno != EINTR) {
      // Keeps a caller that retries, as _awaitReady does, from spinning while poll keeps failing.
      std::this_thread::sleep_for(kResourceBackOff);
      return -1;
    }
  }
}

}  // namespace networking
