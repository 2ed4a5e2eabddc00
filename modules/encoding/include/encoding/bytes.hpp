#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace encoding {

using Byte = uint8_t;
using Bytearray = std::vector<unsigned char>;

namespace detail {

// Appends size bytes to out as one copy (insert of a range of the vector's
// own element type, so a memmove at any optimisation level).
inline void appendBytes(Bytearray& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Appends a few bytes known at compile time (a type code, a scalar) without
// a library call where the room is there already: one push_back of an lvalue
// per byte, written out, inlines at any optimisation level where an insert
// of a few bytes costs two calls.
template <std::size_t N, std::size_t... I>
void appendFew(Bytearray& out, const std::array<unsigned char, N>& bytes,
               std::index_sequence<I...> /*unused*/) {
  (out.push_back(bytes[I]), ...);
}

template <std::size_t N>
void appendFew(Bytearray& out, const std::array<unsigned char, N>& bytes) {
  appendFew(out, bytes, std::make_index_sequence<N>());
}

[[noreturn]] void throwShortOfBytes(const Bytearray& buffer, int index, std::size_t count,
                                    const char* what);

}  // namespace detail

// Throws FormatError unless count bytes can be read at index of buffer.
// what names the value being read, for the message.
inline void requireBytes(const Bytearray& buffer, int index, std::size_t count, const char* what) {
  const bool inside = index >= 0 && static_cast<std::size_t>(index) <= buffer.size() &&
                      count <= buffer.size() - static_cast<std::size_t>(index) &&
                      static_cast<uint64_t>(index) + count <=
                          static_cast<uint64_t>(std::numeric_limits<int>::max());
  if (!inside) {
    detail::throwShortOfBytes(buffer, index, count, what);
  }
}

}  // namespace encoding
