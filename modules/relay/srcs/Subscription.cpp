#include "relay/Subscription.hpp"

namespace relay {

void Subscription::Deleter::operator()(natsSubscription* subscription) const {
  natsSubscription_Destroy(subscription);
}

Subscription::Subscription(natsConnection* connection, const std::string& subject, Handler handler)
    : _handler(std::move(handler)) {
  natsSubscription* subscription = nullptr;
  natsStatus status = natsConnection_Subscribe(&subscription, connection, subject.c_str(),
                                               &Subscription::_onMessage, this);
  if (status == NATS_OK) {
    _subscription.reset(subscription);
    status = natsSubscription_SetOnCompleteCB(subscription, &Subscription::_onComplete, this);
    _completionAwaited = status == NATS_OK;
  }
  // Closed for good before or while subscribing: the subscription refused,
  // or already closed when its completion was asked for.
  if (status == NATS_CONNECTION_CLOSED || status == NATS_INVALID_SUBSCRIPTION) {
    return;
  }
  if (status != NATS_OK) {
    throw SettingsError("cannot subscribe to " + subject + ": " + natsStatus_GetText(status));
  }
}

Subscription::~Subscription() {
  if (!_completionAwaited) {
    return;
  }
  // Closed by the connection already (a login it gave up on), or now: either
  // way libnats calls _onComplete once the handler has returned.
  natsSubscription_Unsubscribe(_subscription.get());
  std::unique_lock<std::mutex> lock(_mutex);
  _completed.wait(lock, [this] { return _complete; });
}

void Subscription::_onMessage(natsConnection* /*connection*/, natsSubscription* /*subscription*/,
                              natsMsg* message, void* closure) {
  static_cast<Subscription*>(closure)->_handler(message);
  natsMsg_Destroy(message);
}

void Subscription::_onComplete(void* closure) {
  auto* self = static_cast<Subscription*>(closure);
  // Notified under the lock: the destructor may end the object as soon as it
  // sees _complete.
  const std::lock_guard<std::mutex> lock(self->_mutex);
  self->_complete = true;
  self->_completed.notify_all();
}

}  // namespace relay
