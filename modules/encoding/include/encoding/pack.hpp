#pragma once

#include <any>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "encoding/bytes.hpp"
#include "encoding/dump.hpp"
#include "encoding/exception.hpp"
#include "encoding/generic.hpp"
#include "encoding/length_prefix.hpp"
#include "encoding/limits.hpp"

namespace encoding {

// The position of the first byte after a decoded value, and the value.
using DecoderResult = std::tuple<int, Generic>;
using fEncoder = Bytearray (*)(const Generic&);
using fDecoder = DecoderResult (*)(const Bytearray&, int);
// Appends the payload of value to the end of out; what fEncoder returns,
// without a temporary.
using fEncoderInto = void (*)(Bytearray& out, const Generic& value);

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
  // FormatError for malformed bytes (the message names the byte position)
  // and for values beyond the limits in force: those of the DecodeScope in
  // force on this thread, else DecodeLimits::forBuffer(buffer.size()).
  static DecoderResult unpack(const Bytearray& buffer, int index);
  // The same under limits, unless a DecodeScope is in force on this thread
  // (as inside a codec's decode): its limits stay.
  static DecoderResult unpack(const Bytearray& buffer, int index, const DecodeLimits& limits);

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

}  // namespace encoding
