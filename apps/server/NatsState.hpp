#pragma once

#include "http/ServerState.hpp"
#include "relay/EdgeSubscriber.hpp"
#include "relay/OriginPublisher.hpp"

// The NATS side's figures as /state and /metrics show them.
http::NatsState natsState(const relay::PublisherFigures& origin);
http::NatsState natsState(const relay::SubscriberFigures& edge);
