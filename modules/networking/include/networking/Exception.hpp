#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>

namespace networking {

// The transport's one failure signal: the connection is gone (closed, reset,
// stalled or sending frames that break the protocol).
class DisconnectedException : public std::exception {};

// Thrown by sendTo, broadcast and the client's send for a payload longer than
// the endpoint's frame length limit; nothing is sent, and the connection is
// left as it was.
class FrameTooLongError : public std::length_error {
 public:
  FrameTooLongError(std::uint64_t length, std::uint32_t limit);
};

}  // namespace networking
