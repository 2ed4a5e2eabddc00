#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include "posix/Descriptor.hpp"
#include "posix/WakeEvent.hpp"

namespace posix {

// The requests to end the program: SIGINT and SIGTERM, and requests that the
// program's own threads make. Construct it first thing in main, before any
// thread starts: it blocks both signals in the calling thread, whose mask
// every later thread inherits, and reads them from a signalfd, so that no
// handler runs and no thread is interrupted. Once a request has been seen,
// it stays seen.
class StopRequests {
 public:
  // Throws std::system_error when the descriptors cannot be made.
  StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Asks the program to end; any thread.
  void request();
  // Whether an end has been asked for, waiting at most limit for one
  // (negative: without a limit).
  bool awaited(std::chrono::milliseconds limit);
  bool requested() { return awaited(std::chrono::milliseconds::zero()); }
  // The descriptors that turn readable on a request, for a poll that must
  // wake at once; requested() tells what woke it.
  std::vector<int> descriptors() const { return {_signals.fd(), _wake.fd()}; }

 private:
  Descriptor _signals;  // signalfd for SIGINT and SIGTERM
  WakeEvent _wake;      // notified by request()
  std::atomic<bool> _seen;
};

}  // namespace posix
