#pragma once

#include <array>
#include <cstddef>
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

// The codecs that this thread used last on each of the first nesting levels:
// a container's elements are mostly of one type, and a program packs and
// unpacks the same kinds of message again and again, so most lookups end at
// one comparison, without reading the registry. Deeper levels scan it.
inline constexpr int kCachedLevels = 8;

struct LevelCache {
  const std::type_info* type = nullptr;  // the type last packed, and its encoder
  Encoder encoder{};
  TypeCode code{};  // the code last unpacked, and its decoder
  fDecoder decoder = nullptr;
};

inline thread_local LevelCache tLevelCache[kCachedLevels];

// The cache of a nesting level (1 for the outermost value); null below the
// cached levels.
inline LevelCache* levelCache(int depth) {
  return depth >= 1 && depth <= kCachedLevels ? &tLevelCache[depth - 1] : nullptr;
}

// The lookups below when the cache has not got the answer: they scan the
// registry, and note what they find in cache unless it is null.
fDecoder findDecoder(const Bytearray& buffer, int index, LevelCache* cache);
Encoder findEncoder(const std::type_info& type, LevelCache* cache);

// The decoder for the type code at index, which has two bytes, of a value at
// nesting level depth; NoEncoderForType if none.
inline fDecoder decoderFor(const Bytearray& buffer, int index, int depth) {
  LevelCache* cache = levelCache(depth);
  if (cache != nullptr && cache->decoder != nullptr && hasCode(buffer, index, cache->code)) {
    return cache->decoder;
  }
  return findDecoder(buffer, index, cache);
}

// The encoder for values of type at nesting level depth; NoEncoderForType if
// none (or if its code is not two characters, which no unpack could read).
inline Encoder encoderFor(const std::type_info& type, int depth) {
  LevelCache* cache = levelCache(depth);
  if (cache != nullptr && cache->type == &type) {
    return cache->encoder;
  }
  return findEncoder(type, cache);
}

}  // namespace encoding::detail
