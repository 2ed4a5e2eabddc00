#pragma once

#include <cstddef>

#include "encoding/bytes.hpp"

namespace encoding {

// Size of a packed int ("!i" and four bytes): the length or count prefix that
// opens every Str, List, Dict and image payload.
inline constexpr int kPackedIntSize = 6;

// A length or count prefix: its value, and the position after it.
struct LengthPrefix {
  int length;
  int next;
};

// Reads the packed int that opens a Str or image payload at index. Throws
// NoEncoderForType when the type code there is not registered, FormatError
// when it is another type's code, when the bytes are short, or when the
// length is negative.
LengthPrefix unpackLengthPrefix(const Bytearray& buffer, int index, const char* what);

// Appends the packed int prefix for a size, rejecting sizes beyond INT32_MAX
// with FormatError (out is then left as it was).
void packLengthPrefix(Bytearray& out, std::size_t size, const char* what);

}  // namespace encoding
