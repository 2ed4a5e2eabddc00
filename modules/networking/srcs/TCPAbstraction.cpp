#include "networking/TCPAbstraction.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace networking {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

WakeEvent::WakeEvent() : _fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (_fd < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
}

WakeEvent::~WakeEvent() {
  close(_fd);
}

void WakeEvent::notify() {
  const std::uint64_t one = 1;
  while (write(_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeEvent::clear() {
  std::uint64_t count = 0;
  while (read(_fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

TCPAbstraction::TCPAbstraction(int bufSize, milliseconds stallTimeout)
    : mainSocket(-1), connected(false), bufferSize(bufSize), _stallTimeout(stallTimeout) {}

bool TCPAbstraction::_awaitingMessage(int socket) {
  if (!connected) {
    return false;
  }
  pollfd fd{socket, POLLIN, 0};
  // A failed poll reports the socket readable: the next read tells what is wrong.
  return ::poll(&fd, 1, 0) != 0;
}

Buffer TCPAbstraction::_receive(int socket, int size) {
  Buffer result(nullptr, 0);
  if (!connected) {
    return result;
  }
  result.allocate(size);
  _transfer(socket, size, POLLIN, [&](int offset, int chunk) {
    return recv(socket, result.data() + offset, static_cast<std::size_t>(chunk), MSG_DONTWAIT);
  });
  return result;
}

void TCPAbstraction::_send(int socket, const Buffer& buffer) {
  if (!connected) {
    return;
  }
  _transfer(socket, buffer.length(), POLLOUT, [&](int offset, int chunk) {
    return send(socket, buffer.data() + offset, static_cast<std::size_t>(chunk),
                MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

template <typename Io>
void TCPAbstraction::_transfer(int socket, int size, short events, Io io) {
  int done = 0;
  steady_clock::time_point lastProgress = steady_clock::now();
  while (done < size) {
    const ssize_t count = io(done, _chunk(size - done));
    if (count > 0) {
      done += static_cast<int>(count);
      lastProgress = steady_clock::now();
    } else if (count == 0) {
      throw DisconnectedException();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      _awaitProgress(socket, events, lastProgress, _stallTimeout);
    } else if (errno != EINTR) {
      throw DisconnectedException();
    }
  }
}

void TCPAbstraction::_awaitProgress(int socket, short events, steady_clock::time_point lastProgress,
                                    milliseconds limit) {
  for (;;) {
    milliseconds wait = kNoTimeLimit;
    if (limit != kNoTimeLimit) {
      wait = limit - std::chrono::duration_cast<milliseconds>(steady_clock::now() - lastProgress);
      if (wait <= milliseconds::zero()) {
        throw DisconnectedException();
      }
    }
    pollfd fds[] = {{socket, events, 0}, {_stopEvent.fd(), POLLIN, 0}};
    const int ready = _poll(fds, 2, wait);
    if (fds[1].revents != 0) {
      throw DisconnectedException();
    }
    if (ready > 0) {
      return;
    }
  }
}

void TCPAbstraction::_sendFrame(int socket, const Buffer& data) {
  const auto length = static_cast<std::uint32_t>(data.length());
  unsigned char header[kFrameHeaderSize] = {'!',
                                            'i',
                                            static_cast<unsigned char>(length >> 24),
                                            static_cast<unsigned char>(length >> 16),
                                            static_cast<unsigned char>(length >> 8),
                                            static_cast<unsigned char>(length)};
  _send(socket, Buffer(header, kFrameHeaderSize));
  _send(socket, data);
}

Buffer TCPAbstraction::_receiveFrame(int socket) {
  if (!connected) {
    return Buffer(nullptr, 0);
  }
  if (_stallTimeout != kNoTimeLimit) {
    // The stall limit counts from the frame's first byte: the wait for it has none.
    _awaitProgress(socket, POLLIN, steady_clock::now(), kNoTimeLimit);
  }
  const Buffer header = _receive(socket, kFrameHeaderSize);
  if (header.length() != kFrameHeaderSize) {
    return Buffer(nullptr, 0);
  }
  const unsigned char* bytes = header.data();
  const std::uint32_t length =
      static_cast<std::uint32_t>(bytes[2]) << 24 | static_cast<std::uint32_t>(bytes[3]) << 16 |
      static_cast<std::uint32_t>(bytes[4]) << 8 | static_cast<std::uint32_t>(bytes[5]);
  if (length > kMaxFrameLength) {
    throw DisconnectedException();
  }
  if (length == 0) {
    return Buffer(nullptr, 0);
  }
  return _receive(socket, static_cast<int>(length));
}

void TCPAbstraction::_requestStop() {
  _stopEvent.notify();
}

void TCPAbstraction::_clearStop() {
  _stopEvent.clear();
}

int TCPAbstraction::_poll(pollfd* fds, std::size_t count, milliseconds timeout) {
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
      std::this_thread::sleep_for(kResourceBackOff);
      return -1;
    }
  }
}

}  // namespace networking
