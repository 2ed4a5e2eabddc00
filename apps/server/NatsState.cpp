/*
 * Translates the figures of a NATS publisher or subscriber into the one structure that the HTTP
 * side reports. Both overloads start from connectionState, which fills the role and connection
 * fields, and then add what their side counts; fields that a side does not set keep the defaults
 * of http::NatsState.
 */
#include "NatsState.hpp"

namespace {

http::NatsState connectionState(const char* role, const relay::ConnectionFigures& connection) {
  http::NatsState state;
  state.role = role;
  state.connected = connection.connected;
  state.server = connection.server;
  state.reconnects = connection.reconnects;
  return state;
}

}  // namespace

http::NatsState natsState(const relay::PublisherFigures& origin) {
  http::NatsState state = connectionState("origin", origin.connection);
  state.origin = origin.origin;
  state.frames = origin.published;
  // Frames that were skipped and frames whose publishing failed are reported as one figure: 3
  // skipped and 2 failed show as 5.
  state.skipped = origin.skipped + origin.failed;
  state.refused = origin.refused;
  return state;
}

http::NatsState natsState(const relay::SubscriberFigures& edge) {
  http::NatsState state = connectionState("edge", edge.connection);
  state.origin = edge.origin;
  state.frames = edge.received;
  state.skipped = edge.skipped;
  state.stale = edge.stale;
  state.junk = edge.junk;
  state.secondsSinceFrame = edge.secondsSinceFrame;
  state.originDown = edge.originDown;
  return state;
}
