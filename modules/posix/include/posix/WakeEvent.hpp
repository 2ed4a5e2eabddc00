#pragma once

#include "posix/Descriptor.hpp"

namespace posix {

// An eventfd that wakes the threads polling it: readable from notify() until
// clear(). Throws std::system_error when the eventfd cannot be made.
class WakeEvent {
 public:
  WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void notify();
  void clear();
  int fd() const { return _fd.fd(); }

 private:
  Descriptor _fd;
};

}  // namespace posix
