#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "wire.hpp"

namespace encoding::test {

// containers Lists (or Dicts, each holding the next under an empty key)
// nested around the int 7.
inline Bytearray nestedBytes(int containers, bool dicts) {
  Bytearray bytes;
  const Bytearray level = wire(dicts ? "!{ !i 00000001 !s !i 00000000" : "![ !i 00000001");
  for (int i = 0; i < containers; ++i) {
    bytes.insert(bytes.end(), level.begin(), level.end());
  }
  Packer::packInto(bytes, 7);
  return bytes;
}

// A container (head: its code and count) followed by filler zero bytes: a
// count that the bytes after it could hold, but whose elements alone would
// take the values decoded from the message past their budget.
inline Bytearray countBeyondBudget(std::string_view head, std::size_t filler) {
  Bytearray bytes = wire(head);
  bytes.resize(bytes.size() + filler, 0);
  return bytes;
}

// A List of a million elements in 2 MB, two bytes each.
inline Bytearray listCountBeyondBudget() {
  return countBeyondBudget("![ !i 000F4240", 2000000);
}

// A Dict of a million entries in 10 MB, ten bytes each.
inline Bytearray dictCountBeyondBudget() {
  return countBeyondBudget("!{ !i 000F4240", 10000000);
}

}  // namespace encoding::test
