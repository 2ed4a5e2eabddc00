#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "posix/Descriptor.hpp"
#include "posix/WakeEvent.hpp"

namespace networking {

// The listening socket of a server endpoint and its accept thread. Each
// accepted connection (non-blocking, TCP_NODELAY, TCP_NOTSENT_LOWAT) is handed
// to the callback on the thread that accepted it.
class Listener {
 public:
  using Accepted = std::function<void(posix::Descriptor, const sockaddr_in&)>;

  Listener() = default;
  // Stops and joins the accept thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listening socket (SO_REUSEADDR, so that a quick restart binds
  // but a port where a server listens does not); ends the process with
  // status 1 and a perror line on failure.
  void open(const std::string& interface, int port);
  // Starts the accept thread, unless it runs.
  void start(Accepted accepted);
  // Accepts one pending connection, if any, on the calling thread.
  bool acceptOne(const Accepted& accepted);
  // Stops and joins the accept thread and closes the listening socket.
  void close();

 private:
  void _run(const Accepted& accepted);
  // Skips a failed accept that concerns one connection, pausing when
  // resources ran out; ends the process when the listening socket failed.
  void _acceptFailed(int error);

  posix::Descriptor _socket;
  posix::WakeEvent _stopEvent;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _running{false};
  std::thread _thread;
};

}  // namespace networking
