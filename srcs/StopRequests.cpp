/*
 * Turns SIGINT, SIGTERM and calls to request into one lasting stop state that a thread can wait
 * for with a time limit. The constructor blocks both signals and routes them to a signalfd,
 * request writes to an eventfd, and awaited polls the two descriptors together. Build the object
 * before starting other threads: they inherit the signal mask, and a thread without it could still
 * take the signal's default action.
 */
#include "StopRequests.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

StopRequests::StopRequests() : _signals(-1), _wake(-1), _seen(false) {
  const sigset_t set = stopSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    fail("pthread_sigmask");
  }
  _signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (_signals < 0) {
    fail("signalfd");
  }
  _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake < 0) {
    close(_signals);
    fail("eventfd");
  }
}

StopRequests::~StopRequests() {
  close(_signals);
  close(_wake);
}

void StopRequests::request() {
  const std::uint64_t one = 1;
  // The counter only grows until it is read, which nothing does: the write
  // cannot fail for want of room.
  (void)!write(_wake, &one, sizeof one);
}

bool StopRequests::awaited(std::chrono::milliseconds limit) {
  // Once a stop has been seen the answer stays true, without another poll.
  if (_seen) {
    return true;
  }
  pollfd fds[] = {{_signals, POLLIN, 0}, {_wake, POLLIN, 0}};
  int ready = 0;
  do {
    // A negative limit of whatever size becomes -1, which makes poll wait without end; 0 just
    // checks.
    ready = poll(fds, 2, limit.count() < 0 ? -1 : static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) {
    _seen = true;
  }
  return _seen;
}
