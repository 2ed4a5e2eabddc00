#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <typeindex>
#include <typeinfo>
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

// Deepest nesting of pack or unpack calls (containers, their prefixes and
// elements) accepted on one thread; deeper values are rejected with
// FormatError instead of exhausting the stack.
inline constexpr int kMaxNestingDepth = 1024;

// One entry of the codec registry.
struct Info {
  std::type_index index;
  std::string name;
  std::string code;
  fEncoder encoder;
  fDecoder decoder;
};

// The entry that the lookups return when nothing matches.
inline const Info None{std::type_index(typeid(void)), "", "", nullptr, nullptr};

// The codec registry and the packed value envelope: a two-character type
// code followed by the payload of the codec registered under it.
class Packer {
 public:
  // Filled during static initialisation, read-only afterwards.
  inline static std::vector<Info> _registeredPacker;

  static Bytearray pack(const Generic& value);
  // Appends the packed form of value to out; what pack returns, without a
  // temporary. Container codecs use it for their elements.
  static void packInto(Bytearray& out, const Generic& value);
  static DecoderResult unpack(const Bytearray& buffer, int index);

  static bool autoRegisterPackable(std::type_index index, std::string name, std::string code,
                                   fEncoder encoder, fDecoder decoder);

  static Info getEncoderForIndex(std::type_index index);
  static Info getEncoderForName(std::string name);
  static Info getEncoderForCode(std::string code);
};

template <typename T>
class PackTraits;

// Base of every codec: instantiating s_bRegistered registers PackTraits<T>
// once per process, before main.
template <typename T>
class RegisteredInFactory {
 protected:
  inline static bool s_bRegistered = Packer::autoRegisterPackable(
      std::type_index(typeid(T)), typeid(T).name(), PackTraits<T>::code(), &PackTraits<T>::encode,
      &PackTraits<T>::decode);
};

// Throws FormatError unless count bytes can be read at index of buffer.
// what names the value being read, for the message.
void requireBytes(const Bytearray& buffer, int index, std::size_t count, const char* what);

// Reads the packed int that opens a Str, List, Dict or image payload at
// index: checks that it is one, and that it is not negative. Returns the
// value and the position after it.
std::tuple<int, int> unpackLengthPrefix(const Bytearray& buffer, int index, const char* what);

// Appends the packed int prefix for a size, rejecting sizes beyond INT32_MAX.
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
