#pragma once

#include <array>
#include <typeinfo>

#include "encoding/pack.hpp"

namespace encoding::detail {

using TypeCode = std::array<unsigned char, 2>;

// A two-character type code as the bytes to append or compare.
constexpr TypeCode codeBytes(const char* code) {
  return {static_cast<unsigned char>(code[0]), static_cast<unsigned char>(code[1])};
}

// What packing a value takes from its registry entry.
struct Encoder {
  TypeCode code;
  fEncoderInto encodeInto;
};

// Whether the two bytes at index, which the caller has checked, are code.
inline bool hasCode(const Bytearray& buffer, int index, const TypeCode& code) {
  const auto at = static_cast<std::size_t>(index);
  return buffer[at] == code[0] && buffer[at + 1] == code[1];
}

// The entry for the type code at index, which has two bytes; null if none.
const Info* findEntryForCode(const Bytearray& buffer, int index);

// The decoder for the type code at index, which has two bytes, of a value at
// nesting level depth; NoEncoderForType if none.
fDecoder decoderFor(const Bytearray& buffer, int index, int depth);

// The encoder for values of type at nesting level depth; NoEncoderForType if
// none (or if its code is not two characters, which no unpack could read).
Encoder encoderFor(const std::type_info& type, int depth);

}  // namespace encoding::detail
