#include "RequestGuard.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace http {

RequestGuard::RequestGuard(std::chrono::milliseconds deadline)
    : _deadline(deadline), _thread(&RequestGuard::_run, this) {}

RequestGuard::~RequestGuard() {
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  _thread.join();
}

void RequestGuard::opened(const void* connection, int fd) {
  const std::lock_guard<std::mutex> lock(_mutex);
  _connections[connection] = Connection{fd, Clock::now()};
}

void RequestGuard::headArrived(const void* connection) {
  const std::lock_guard<std::mutex> lock(_mutex);
  const auto found = _connections.find(connection);
  if (found != _connections.end()) {
    found->second.headDueSince.reset();
  }
}

void RequestGuard::requestEnded(const void* connection) {
  const std::lock_guard<std::mutex> lock(_mutex);
  const auto found = _connections.find(connection);
  if (found != _connections.end()) {
    found->second.headDueSince = Clock::now();
  }
}

void RequestGuard::closed(const void* connection) {
  const std::lock_guard<std::mutex> lock(_mutex);
  _connections.erase(connection);
}

void RequestGuard::_run() {
  const Clock::duration pause = std::clamp<Clock::duration>(
      _deadline / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_wake.wait_for(lock, pause, [this] { return _stopping; })) {
    const Clock::time_point now = Clock::now();
    for (auto& [connection, state] : _connections) {
      if (state.headDueSince && now - *state.headDueSince > _deadline) {
        // Under the lock: the library closes the socket only after it has
        // told closed, so fd is still this connection's. The library sees
        // the end and closes the connection on its own thread.
        shutdown(state.fd, SHUT_RDWR);
        state.headDueSince.reset();
      }
    }
  }
}

}  // namespace http
