#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace http {

// Closes every connection whose request head has not arrived whole within
// a deadline, counted from when the connection opened or its previous
// request ended, whatever the pace of its bytes: the library's own timeout
// starts again at every byte, so a client sending one byte a second would
// hold its connection for ever. Its own thread looks a few times per
// deadline. The notifications come from the HTTP thread.
class RequestGuard {
 public:
  explicit RequestGuard(std::chrono::milliseconds deadline);
  // Stops and joins its thread.
  ~RequestGuard();
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // A connection with socket fd has opened: its first head is due.
  void opened(const void* connection, int fd);
  // Its request head has arrived whole.
  void headArrived(const void* connection);
  // Its request has been answered: the next head is due.
  void requestEnded(const void* connection);
  // It is about to close (before its socket is).
  void closed(const void* connection);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd;
    std::optional<Clock::time_point> headDueSince;  // none while a request is under way
  };

  void _run();

  const Clock::duration _deadline;
  std::mutex _mutex;  // guards _connections and _stopping
  std::condition_variable _wake;
  bool _stopping = false;
  std::unordered_map<const void*, Connection> _connections;
  std::thread _thread;  // last: starts once everything above is ready
};

}  // namespace http
