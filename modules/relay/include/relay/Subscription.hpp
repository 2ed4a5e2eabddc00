#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nats/nats.h>

#include "relay/Settings.hpp"

namespace relay {

// A subscription whose handler runs on libnats' delivery thread for the
// subscription, one message at a time. The message is destroyed after the
// handler returns.
class Subscription {
 public:
  using Handler = std::function<void(natsMsg* message)>;

  // Subscribes. On a connection that libnats has closed for good (it gives
  // up on a login the servers keep refusing) it holds no subscription;
  // throws SettingsError when libnats refuses for another reason.
  Subscription(natsConnection* connection, const std::string& subject, Handler handler);
  // Unsubscribes and waits until the handler has returned for the last time.
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Null when there is no subscription.
  natsSubscription* get() const { return _subscription.get(); }

 private:
  struct Deleter {
    void operator()(natsSubscription* subscription) const;
  };

  static void _onMessage(natsConnection* connection, natsSubscription* subscription,
                         natsMsg* message, void* closure);
  static void _onComplete(void* closure);

  const Handler _handler;
  std::mutex _mutex;  // guards _complete
  std::condition_variable _completed;
  bool _complete = false;
  bool _completionAwaited = false;  // whether _onComplete will come
  std::unique_ptr<natsSubscription, Deleter> _subscription;
};

}  // namespace relay
