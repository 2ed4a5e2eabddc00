#pragma once

#include <cstddef>

#include "encoding/traits.hpp"

namespace encoding::detail {

// Appends the payload of a packed Str: the length prefix and the characters.
void appendStrPayload(Bytearray& out, const Str& text);

// The characters of a Str payload, where they lie in the buffer.
struct StrChars {
  const char* data;
  std::size_t length;
  int next;  // the position after them
};

// Reads the Str payload at index, one level below budget's nesting, and
// charges its characters and ownSize bytes to budget. what names the string,
// for the message.
StrChars readStrPayload(DecodeBudget& budget, const Bytearray& buffer, int index,
                        std::size_t ownSize, const char* what);

}  // namespace encoding::detail
