#pragma once

#include <cstdint>

namespace networking {

// Names one peer of one reactor: its place in the reactor's table and the
// generation of that place, which grows each time the place is reused, so
// that an id kept after its peer has gone never names the newer one.
struct PeerId {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;  // 0: no peer

  // As epoll data: never kWakeTag.
  std::uint64_t tag() const { return static_cast<std::uint64_t>(generation) << 32 | index; }
  static PeerId fromTag(std::uint64_t tag) {
    return PeerId{static_cast<std::uint32_t>(tag), static_cast<std::uint32_t>(tag >> 32)};
  }
  bool operator==(const PeerId& other) const {
    return index == other.index && generation == other.generation;
  }
};

// The epoll data of a reactor's own wake event.
inline constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

}  // namespace networking
