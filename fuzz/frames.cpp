// Feeds arbitrary bytes to the frame reader as a peer's whole stream. Every
// frame it returns must be one that the bytes announce and hold in full, no
// longer than kMaxFrameLength; anything else must end as DisconnectedException.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "networking/TCPAbstraction.hpp"

namespace {

// The frame reader on a socket of the fuzzer's choosing, ready to read.
class FrameReader : public networking::TCPAbstraction {
 public:
  FrameReader() : TCPAbstraction(2048) { connected = true; }
  using TCPAbstraction::_receiveFrame;
};

// Larger inputs would not fit in the socket pair's buffer before reading.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int ends[2];
  if (size > kMaxInput || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return 0;
  }
  if (write(ends[1], data, size) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  shutdown(ends[1], SHUT_WR);
  FrameReader reader;
  std::size_t offset = 0;
  try {
    for (;;) {
      const networking::Buffer payload = reader._receiveFrame(ends[0]);
      const auto length = static_cast<std::size_t>(payload.length());
      const std::size_t start = offset + networking::kFrameHeaderSize;
      if (length > networking::kMaxFrameLength || start + length > size ||
          (length > 0 && std::memcmp(payload.data(), data + start, length) != 0)) {
        std::abort();
      }
      offset = start + length;
    }
  } catch (const networking::DisconnectedException&) {
  }
  close(ends[0]);
  close(ends[1]);
  return 0;
}
