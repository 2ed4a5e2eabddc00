/*
 * Wakes pollers through the counter of a non-blocking eventfd, which is readable while above zero.
 */
#include "posix/WakeEvent.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace posix {

WakeEvent::WakeEvent() : _fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (_fd.fd() < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
}

void WakeEvent::notify() {
  const std::uint64_t one = 1;
  // Only an interrupted write is repeated; a full counter fails with EAGAIN, but is readable
  // already.
  while (write(_fd.fd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeEvent::clear() {
  std::uint64_t count = 0;
  // One read resets the counter to zero, however many notify() calls raised it.
  while (read(_fd.fd(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace posix
