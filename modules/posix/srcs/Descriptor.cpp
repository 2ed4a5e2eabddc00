/*
 * Passes a file descriptor between owners, with -1 meaning none, so that a moved-from or released
 * object closes nothing.
 */
#include "posix/Descriptor.hpp"

#include <unistd.h>

#include <utility>

namespace posix {

Descriptor::Descriptor(Descriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Moving onto itself is harmless: _fd is already -1 when reset() stores the old value back.
  reset(std::exchange(other._fd, -1));
  return *this;
}

void Descriptor::reset(int fd) {
  if (_fd >= 0 && _fd != fd) {
    close(_fd);
  }
  _fd = fd;
}

int Descriptor::release() {
  return std::exchange(_fd, -1);
}

}  // namespace posix
