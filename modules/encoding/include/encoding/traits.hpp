#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "encoding/pack.hpp"

namespace encoding {

namespace detail {

// A scalar's bit pattern as the unsigned integer of its wire width.
template <typename T, typename Wire>
Wire toWire(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_same_v<T, std::byte>) {
    return std::to_integer<Wire>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == sizeof(Wire));
    Wire w;
    std::memcpy(&w, &v, sizeof w);
    return w;
  } else {
    return static_cast<Wire>(v);  // two's complement, truncated to the wire width
  }
}

template <typename T, typename Wire>
T fromWire(Wire w) {
  if constexpr (std::is_same_v<T, bool>) {
    return w != 0;
  } else if constexpr (std::is_same_v<T, std::byte>) {
    return static_cast<std::byte>(w);
  } else if constexpr (std::is_floating_point_v<T>) {
    T v;
    std::memcpy(&v, &w, sizeof v);
    return v;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(static_cast<std::make_signed_t<Wire>>(w));  // sign-extends
  } else {
    return static_cast<T>(w);
  }
}

// The bytes of a scalar's wire bits, most significant first.
template <typename Wire, std::size_t... I>
std::array<unsigned char, sizeof(Wire)> bigEndianBytes(Wire w,
                                                       std::index_sequence<I...> /*unused*/) {
  return {static_cast<unsigned char>(static_cast<uint64_t>(w) >> (8 * (sizeof(Wire) - 1 - I)))...};
}

// The wire bits that start at bytes, most significant first; written out
// without a loop, so that it compiles to one load at any optimisation level.
template <typename Wire, std::size_t... I>
Wire loadBigEndian(const unsigned char* bytes, std::index_sequence<I...> /*unused*/) {
  return static_cast<Wire>(
      ((static_cast<uint64_t>(bytes[I]) << (8 * (sizeof(Wire) - 1 - I))) | ...));
}

// Appends a scalar's wire bits, most significant byte first.
template <typename T, typename Wire>
void appendScalar(Bytearray& out, T v) {
  const auto bytes = bigEndianBytes(toWire<T, Wire>(v), std::make_index_sequence<sizeof(Wire)>());
  appendFew(out, bytes);
}

// The payload of a codec that appends in place, as a Bytearray of its own.
template <typename T>
Bytearray encodeViaInto(const Generic& value) {
  Bytearray out;
  PackTraits<T>::encodeInto(out, value);
  return out;
}

// The wire type of int, whose payload the container codecs also append
// directly: it is the length or count prefix of every Str, List and Dict.
using IntWire = uint32_t;

template <typename T, typename Wire>
DecoderResult decodeScalar(const Bytearray& buffer, int index, const char* what) {
  requireBytes(buffer, index, sizeof(Wire), what);
  const Wire w =
      loadBigEndian<Wire>(buffer.data() + index, std::make_index_sequence<sizeof(Wire)>());
  // The Generic is made in the result, not moved there.
  return {index + static_cast<int>(sizeof(Wire)), fromWire<T, Wire>(w)};
}

}  // namespace detail

// Scalar codecs: CODE, then the value in WIRE's width, big-endian. long and
// unsigned long travel as 32 bits (truncated; sign- or zero-extended back).
#define ENCODING_SCALAR_CODEC(T, CODE, WIRE)                                                  \
  template <>                                                                                 \
  class PackTraits<T> : public RegisteredInFactory<T> {                                       \
   public:                                                                                    \
    static std::string code() { return CODE; }                                                \
    static Bytearray encode(const Generic& value) { return detail::encodeViaInto<T>(value); } \
    static void encodeInto(Bytearray& out, const Generic& value) {                            \
      detail::appendScalar<T, WIRE>(out, value.value<T>());                                   \
    }                                                                                         \
    static DecoderResult decode(const Bytearray& buffer, int index) {                         \
      return detail::decodeScalar<T, WIRE>(buffer, index, #T);                                \
    }                                                                                         \
                                                                                              \
   private:                                                                                   \
    static void fake() { (void)s_bRegistered; }                                               \
  };

ENCODING_SCALAR_CODEC(bool, "!?", uint8_t)
ENCODING_SCALAR_CODEC(std::byte, "!c", uint8_t)
ENCODING_SCALAR_CODEC(char, "!b", uint8_t)
ENCODING_SCALAR_CODEC(unsigned char, "!B", uint8_t)
ENCODING_SCALAR_CODEC(short, "!h", uint16_t)
ENCODING_SCALAR_CODEC(unsigned short, "!H", uint16_t)
ENCODING_SCALAR_CODEC(int, "!i", detail::IntWire)
ENCODING_SCALAR_CODEC(unsigned int, "!I", uint32_t)
ENCODING_SCALAR_CODEC(long, "!l", uint32_t)
ENCODING_SCALAR_CODEC(unsigned long, "!L", uint32_t)
ENCODING_SCALAR_CODEC(long long, "!q", uint64_t)
ENCODING_SCALAR_CODEC(unsigned long long, "!Q", uint64_t)
ENCODING_SCALAR_CODEC(float, "!f", uint32_t)
ENCODING_SCALAR_CODEC(double, "!d", uint64_t)

#undef ENCODING_SCALAR_CODEC

// Str: the length as a packed int, then the bytes unchanged.
using Str = std::string;
template <>
class PackTraits<Str> : public RegisteredInFactory<Str> {
 public:
  static std::string code() { return "!s"; }
  static Bytearray encode(const Generic& value) { return detail::encodeViaInto<Str>(value); }
  static void encodeInto(Bytearray& out, const Generic& value);
  static DecoderResult decode(const Bytearray& buffer, int index);

 private:
  static void fake() { (void)s_bRegistered; }
};

// List: the count as a packed int, then each element as a packed value.
using List = std::vector<std::any>;
template <>
class PackTraits<List> : public RegisteredInFactory<List> {
 public:
  static std::string code() { return "!["; }
  static Bytearray encode(const Generic& value) { return detail::encodeViaInto<List>(value); }
  static void encodeInto(Bytearray& out, const Generic& value);
  static DecoderResult decode(const Bytearray& buffer, int index);

 private:
  static void fake() { (void)s_bRegistered; }
};

// Dict: the count as a packed int, then per entry in ascending key order the
// key as a packed Str and the value as a packed value. On decoding, the first
// of repeated keys wins.
using Dict = std::map<std::string, std::any>;
template <>
class PackTraits<Dict> : public RegisteredInFactory<Dict> {
 public:
  static std::string code() { return "!{"; }
  static Bytearray encode(const Generic& value) { return detail::encodeViaInto<Dict>(value); }
  static void encodeInto(Bytearray& out, const Generic& value);
  static DecoderResult decode(const Bytearray& buffer, int index);

 private:
  static void fake() { (void)s_bRegistered; }
};

}  // namespace encoding
