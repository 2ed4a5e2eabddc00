#pragma once

#include "encoding/pack.hpp"
#include "registry.hpp"

namespace encoding::detail {

// The type codes of the packed ints and Strs inside Str, List, Dict and image
// payloads (the codes of the int and Str codecs).
inline constexpr TypeCode kIntCode = codeBytes("!i");
inline constexpr TypeCode kStrCode = codeBytes("!s");

// Checks that the value at index is packed under code: throws
// NoEncoderForType when the type code there is not registered at all, and
// FormatError when it is another type's code. what names the value and
// expected the code's type, for the message.
void requireCode(const Bytearray& buffer, int index, const TypeCode& code, const char* what,
                 const char* expected);

// unpackLengthPrefix, one level below nesting.
LengthPrefix unpackLength(const Nesting& nesting, const Bytearray& buffer, int index,
                          const char* what);

// A List or Dict count: a packed int like a length, one level below nesting,
// but a negative count is an empty container.
LengthPrefix unpackCount(const Nesting& nesting, const Bytearray& buffer, int index,
                         const char* what);

}  // namespace encoding::detail
