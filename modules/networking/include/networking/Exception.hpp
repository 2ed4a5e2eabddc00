#pragma once

#include <exception>

namespace networking {

// The transport's one failure signal: the connection is gone (closed, reset,
// stalled or sending frames that break the protocol).
class DisconnectedException : public std::exception {};

}  // namespace networking
