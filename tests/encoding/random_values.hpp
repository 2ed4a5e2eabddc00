#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"

namespace encoding::test {

// Random nested values of every built-in type, the same on every platform and
// compiler for the same seed: the generator is splitmix64 and every draw is
// taken from its raw output (no standard distribution, whose results differ
// between standard libraries).
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : _state(seed) {}

  // One value: a scalar, Str, List or Dict (a container in 6 of 21 draws
  // while maxDepth allows one), containers nested at most maxDepth levels.
  std::any value(int maxDepth) {
    const uint64_t kind = below(maxDepth > 0 ? 21 : 15);
    switch (kind) {
      case 0:
        return below(2) == 1;
      case 1:
        return static_cast<std::byte>(next());
      case 2:
        return static_cast<char>(next());
      case 3:
        return static_cast<unsigned char>(next());
      case 4:
        return static_cast<short>(next());
      case 5:
        return static_cast<unsigned short>(next());
      case 6:
        return static_cast<int>(next());
      case 7:
        return static_cast<unsigned int>(next());
      case 8:
        return static_cast<long>(next());  // often beyond 32 bits: truncated on the wire
      case 9:
        return static_cast<unsigned long>(next());
      case 10:
        return static_cast<long long>(next());
      case 11:
        return static_cast<unsigned long long>(next());
      case 12:
        return bitsAs<float>(static_cast<uint32_t>(next()));  // NaNs and denormals included
      case 13:
        return bitsAs<double>(next());
      case 14:
        return text(40);
      case 15:
      case 16:
      case 17:
        return list(maxDepth - 1);
      default:
        return dict(maxDepth - 1);
    }
  }

 private:
  uint64_t next() {
    uint64_t z = (_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  uint64_t below(uint64_t bound) { return next() % bound; }

  template <typename T, typename Bits>
  static T bitsAs(Bits bits) {
    static_assert(sizeof(T) == sizeof(Bits));
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // Any bytes, zero and high bytes included.
  Str text(uint64_t longest) {
    Str out(below(longest + 1), '\0');
    for (char& c : out) {
      c = static_cast<char>(next());
    }
    return out;
  }

  List list(int maxDepth) {
    List out(below(7));
    for (std::any& element : out) {
      element = value(maxDepth);
    }
    return out;
  }

  Dict dict(int maxDepth) {
    Dict out;
    for (uint64_t n = below(6); n > 0; --n) {
      Str key = text(6);  // drawn before the value: argument order is unspecified
      out.emplace(std::move(key), value(maxDepth));
    }
    return out;
  }

  uint64_t _state;
};

// The golden fixture: this many values, value i drawn from RandomValues(i)
// with this nesting, packed back to back.
inline constexpr int kGoldenValues = 1000;
inline constexpr int kGoldenDepth = 4;

inline std::any goldenValue(int i) {
  return RandomValues(static_cast<uint64_t>(i)).value(kGoldenDepth);
}

}  // namespace encoding::test
