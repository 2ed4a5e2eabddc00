#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nats/nats.h>

namespace relay {

// What makes each message of a stream self-describing: the frame size
// message's rows, columns and channels, the origin's instance id (new at each
// start) and the frame's sequence number at that origin (from 1).
struct FrameHeaders {
  int rows = 0;
  int columns = 0;
  int channels = 0;
  std::string origin;
  std::uint64_t sequence = 0;
};

// The header names on the wire.
inline constexpr const char* kRowsHeader = "Framestream-Rows";
inline constexpr const char* kColumnsHeader = "Framestream-Columns";
inline constexpr const char* kChannelsHeader = "Framestream-Channels";
inline constexpr const char* kOriginHeader = "Framestream-Origin";
inline constexpr const char* kSequenceHeader = "Framestream-Sequence";

// Largest rows or columns a header may give, and the most channels.
inline constexpr int kMaxSide = 65535;
inline constexpr int kMaxChannels = 4;
// Length of an origin id: hexadecimal digits.
inline constexpr std::size_t kOriginIdLength = 16;

// A new origin id, random.
std::string newOriginId();

// Sets the headers on message; false when libnats refuses them.
bool writeHeaders(natsMsg* message, const FrameHeaders& headers);

// The headers of message; none when one is missing, not a plain number in
// range, or the origin id is not kOriginIdLength hexadecimal digits.
std::optional<FrameHeaders> readHeaders(natsMsg* message);

}  // namespace relay
