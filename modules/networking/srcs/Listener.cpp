/*
 * Accepts TCP connections on a thread of its own and hands each socket, already configured, to a
 * callback. The order is open, start, close; after close the same object can be opened again. The
 * thread sleeps in poll on the listening socket and on a stop event, which close uses to wake it.
 * Errors while opening end the process, whereas accept errors are sorted by whether trying again
 * can help.
 */
#include "Listener.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "networking/TCPServer.hpp"

namespace networking {

namespace {

// Connections accepted in one go before the accept thread looks at its stop
// request again.
constexpr int kAcceptsPerWake = 64;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void configure(int socket) {
  const int noDelay = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  const int unsentLimit = kUnsentLimit;
  setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
}

}  // namespace

Listener::~Listener() {
  close();
}

void Listener::open(const std::string& interface, int port) {
  // Non-blocking, so that a connection that vanishes between poll and accept
  // cannot leave the accept thread blocked.
  _socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (_socket.fd() < 0) {
    fail("socket failed");
  }
  const int reuse = 1;
  if (setsockopt(_socket.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    fail("setsockopt");
  }
  if (!interface.empty() && setsockopt(_socket.fd(), SOL_SOCKET, SO_BINDTODEVICE, interface.data(),
                                       static_cast<socklen_t>(interface.size())) != 0) {
    fail("setsockopt");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(_socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    fail("bind failed");
  }
  if (listen(_socket.fd(), kListenBacklog) < 0) {
    fail("listen");
  }
  // close leaves both the flag and the event set; without this reset a thread started after
  // reopening would end at once.
  _stop = false;
  _stopEvent.clear();
}

void Listener::start(Accepted accepted) {
  // The exchange lets one caller start the thread; further calls do nothing until close.
  if (!_running.exchange(true)) {
    _thread = std::thread([this, accepted = std::move(accepted)] { _run(accepted); });
  }
}

void Listener::_run(const Accepted& accepted) {
  while (!_stop) {
    pollfd fds[] = {{_socket.fd(), POLLIN, 0}, {_stopEvent.fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) {
      // Pauses so that a poll that keeps failing does not spin.
      std::this_thread::sleep_for(kResourceBackOff);
    }
    if (ready > 0 && fds[1].revents == 0 && fds[0].revents != 0) {
      for (int count = 0; count < kAcceptsPerWake && !_stop && acceptOne(accepted); ++count) {
      }
    }
  }
}

bool Listener::acceptOne(const Accepted& accepted) {
  sockaddr_in peer{};
  socklen_t peerSize = sizeof peer;
  // accept4 sets the flags itself, since on Linux an accepted socket does not inherit O_NONBLOCK
  // from the listening one.
  posix::Descriptor socket(accept4(_socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peerSize,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (socket.fd() < 0) {
    _acceptFailed(errno);
    return false;
  }
  configure(socket.fd());
  accepted(std::move(socket), peer);
  return true;
}

void Listener::_acceptFailed(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      // perror reads errno, so the saved error is put back first.
      errno = error;
      fail("accept");
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: {
      // The connection that could not be accepted stays pending and would make poll return
      // immediately, so this waits for resources to free up, but ends early on a stop request.
      pollfd stop{_stopEvent.fd(), POLLIN, 0};
      poll(&stop, 1, static_cast<int>(kResourceBackOff.count()));
      return;
    }
    default:
      return;
  }
}

// The flag is set before the event, so that the woken thread sees it, and the socket is closed
// after the join, so that the thread never polls a closed descriptor. Must not run on the accept
// thread, which cannot join itself.
void Listener::close() {
  _stop = true;
  _stopEvent.notify();
  if (_thread.joinable()) {
    _thread.join();
  }
  _running = false;
  _socket.reset();
}

}  // namespace networking
