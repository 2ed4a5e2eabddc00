#pragma once

#include <cstddef>
#include <cstdint>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"

namespace encoding::test {

// The packed empty container (an empty List or Dict) with its count set to
// count: the head of a container whose elements the caller appends.
inline Bytearray packedHead(const Generic& empty, int count) {
  Bytearray bytes = Packer::pack(empty);  // the code, then the count as a packed int
  const auto wireCount = static_cast<uint32_t>(count);
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[bytes.size() - 4 + i] = static_cast<unsigned char>(wireCount >> (24 - 8 * i));
  }
  return bytes;
}

// The packed List of count copies of value, built from one packed copy:
// hostile messages of millions of elements without the List in memory.
inline Bytearray packedListOf(int count, const Generic& value) {
  const Bytearray element = Packer::pack(value);
  Bytearray bytes = packedHead(List{}, count);
  bytes.reserve(bytes.size() + element.size() * static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    bytes.insert(bytes.end(), element.begin(), element.end());
  }
  return bytes;
}

}  // namespace encoding::test
