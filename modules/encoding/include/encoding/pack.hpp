#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "encoding/exception.hpp"
#include "encoding/generic.hpp"

namespace encoding {

using Byte = uint8_t;
using Bytearray = std::vector<unsigned char>;
// The position of the first byte after a decoded value, and the value.
using DecoderResult = std::tuple<int, Generic>;
using fEncoder = Bytearray (*)(const Generic&);
using fDecoder = DecoderResult (*)(const Bytearray&, int);
// Appends the payload of value to the end of out; what fEncoder returns,
// without a temporary.
using fEncoderInto = void (*)(Bytearray& out, const Generic& value);

// Deepest nesting of pack or unpack calls (containers, their prefixes and
// elements) accepted on one thread; deeper values are rejected with
// FormatError instead of exhausting the stack.
inline constexpr int kMaxNestingDepth = 1024;

// Size of a packed int ("!i" and four bytes): the length or count prefix that
// opens every Str, List, Dict and image payload.
inline constexpr int kPackedIntSize = 6;

// Memory that the values decoded from one message may take: one outermost
// Packer::unpack of a buffer of N bytes decodes values (List slots, Dict
// entries, the heap objects of Strs, Lists and Dicts, string bytes) of at
// most kDecodeBudgetPerByte * N + kDecodeBudgetFloor bytes together, and
// rejects the value that would go beyond with FormatError. A packed value
// costs at least 2 bytes on the wire but up to 96 bytes once decoded (an
// empty Dict, a Dict entry), so counts checked against the bytes alone would
// let a message claim 10 times its size.
inline constexpr std::size_t kDecodeBudgetPerByte = 4;
inline constexpr std::size_t kDecodeBudgetFloor = std::size_t{1} << 20;

// One entry of the codec registry. encodeInto is the codec's own when it
// has one, else a wrapper that appends what encoder returns.
struct Info {
  std::type_index index;
  std::string name;
  std::string code;
  fEncoder encoder;
  fDecoder decoder;
  fEncoderInto encodeInto;
};

// The entry that the lookups return when nothing matches.
inline const Info None{std::type_index(typeid(void)), "", "", nullptr, nullptr, nullptr};

// The codec registry and the packed value envelope: a two-character type
// code followed by the payload of the codec registered under it.
//
// Every call may run on any number of threads at once: nothing is shared but
// the registry, which is only read after start-up.
class Packer {
 public:
  // The registry, in registration order. Filled during static
  // initialisation (by RegisteredInFactory) and read-only from the start of
  // main on: it is read without a lock on every thread, so a change after
  // start-up would be a data race. Public to be inspected, never to be
  // changed.
  inline static std::vector<Info> _registeredPacker;

  // The packed value: code and payload. Throws NoEncoderForType for a value
  // whose type (or an element's type) has no codec, FormatError for one
  // nested deeper than kMaxNestingDepth or too large for a length prefix.
  static Bytearray pack(const Generic& value);
  // Appends the packed form of value to out: what pack returns, without a
  // temporary. Throws as pack does; a failed pack leaves out as it was.
  static void packInto(Bytearray& out, const Generic& value);
  // Appends the packed form of the value that held holds, without copying
  // it: how a codec packs the std::any elements of a container. Throws as
  // pack does, and may leave part of the value in out: only the outermost
  // packInto restores out.
  static void packHeldInto(Bytearray& out, const std::any& held);
  // Decodes the packed value at index; returns the position after it and the
  // value. Throws NoEncoderForType for a type code that no codec has,
  // FormatError for malformed bytes (the message names the byte position),
  // for values nested deeper than kMaxNestingDepth and for a message whose
  // values would exceed the decode budget (kDecodeBudgetPerByte).
  static DecoderResult unpack(const Bytearray& buffer, int index);

  // Appends one registry entry; code must be two characters (a value whose
  // codec has another is refused by pack with NoEncoderForType).
  static bool autoRegisterPackable(std::type_index index, std::string name, std::string code,
                                   fEncoder encoder, fDecoder decoder, fEncoderInto encodeInto);

  static Info getEncoderForIndex(std::type_index index);
  static Info getEncoderForName(std::string name);
  static Info getEncoderForCode(std::string code);
};

template <typename T>
class PackTraits;

namespace detail {

template <typename T, typename = void>
struct HasEncodeInto : std::false_type {};
template <typename T>
struct HasEncodeInto<T, std::void_t<decltype(&PackTraits<T>::encodeInto)>> : std::true_type {};

// The encodeInto of a codec that has only encode: its payload appended.
template <typename T>
void appendEncoded(Bytearray& out, const Generic& value) {
  const Bytearray payload = PackTraits<T>::encode(value);
  out.insert(out.end(), payload.begin(), payload.end());
}

template <typename T>
constexpr fEncoderInto encodeIntoOf() {
  if constexpr (HasEncodeInto<T>::value) {
    return &PackTraits<T>::encodeInto;
  } else {
    return &appendEncoded<T>;
  }
}

}  // namespace detail

// Base of every codec: instantiating s_bRegistered registers PackTraits<T>
// once per process, before main. A codec may define, next to encode,
// static void encodeInto(Bytearray& out, const Generic& value), which appends
// the same payload to out; the registry then calls it instead of encode.
template <typename T>
class RegisteredInFactory {
 protected:
  inline static bool s_bRegistered = Packer::autoRegisterPackable(
      std::type_index(typeid(T)), typeid(T).name(), PackTraits<T>::code(), &PackTraits<T>::encode,
      &PackTraits<T>::decode, detail::encodeIntoOf<T>());
};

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

// The compact form: "[", one character per byte ('.' for unprintable), "]".
std::ostream& printCompact(std::ostream& os, const unsigned char* data, std::size_t size);
// The hex dump, os.width() bytes per line (16 when the width is not positive);
// the stream's flags, fill and width are restored afterwards.
std::ostream& printHexDump(std::ostream& os, const unsigned char* data, std::size_t size);

std::ostream& prettyPrintArray(std::ostream& os, const Bytearray& _data);
// Hex dump when the stream is in hex mode, compact form otherwise.
std::ostream& operator<<(std::ostream& os, const Bytearray& b);

}  // namespace encoding
