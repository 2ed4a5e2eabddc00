/*
 * Merges signals and in-process requests into one question by polling a signalfd and an eventfd
 * together. Neither descriptor is read here, so both stay readable and other threads polling them
 * wake too.
 */
#include "posix/StopRequests.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <system_error>

namespace posix {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Blocks SIGINT and SIGTERM in the calling thread and returns a signalfd that
// reads them.
int blockedStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking comes before the signalfd: an unblocked SIGTERM would take its default action and end
  // the process instead of waiting to be read.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    fail("pthread_sigmask");
  }
  const int signals = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    fail("signalfd");
  }
  return signals;
}

}  // namespace

StopRequests::StopRequests() : _signals(blockedStopSignals()), _seen(false) {}

void StopRequests::request() {
  _wake.notify();
}

bool StopRequests::awaited(std::chrono::milliseconds limit) {
  if (_seen) {
    return true;
  }
  pollfd fds[] = {{_signals.fd(), POLLIN, 0}, {_wake.fd(), POLLIN, 0}};
  int ready = 0;
  do {
    ready = poll(fds, 2, limit.count() < 0 ? -1 : static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  // Errors and timeouts leave _seen alone; only a ready descriptor sets it.
  if (ready > 0) {
    _seen = true;
  }
  return _seen;
}

}  // namespace posix
