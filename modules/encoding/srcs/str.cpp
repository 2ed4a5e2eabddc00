/*
 * Packs a string as a length prefix followed by its raw characters, and reads it back. The payload
 * functions do the work for the PackTraits entry points; reading first yields a view into the
 * buffer, from which decodeStr builds the Str.
 */
#include <cstddef>
#include <utility>

#include "encoding/traits.hpp"
#include "envelope.hpp"
#include "prefixes.hpp"
#include "str_payload.hpp"

namespace encoding {

namespace detail {

namespace {

DecoderResult decodeStr(DecodeBudget& budget, const Bytearray& buffer, int index) {
  const StrChars chars = readStrPayload(budget, buffer, index, sizeof(Str), "string");
  return {chars.next, Generic(Str(chars.data, chars.length))};
}

}  // namespace

void appendStrPayload(Bytearray& out, const Str& text) {
  reserveFor(out, kPackedIntSize + text.size());
  packLengthPrefix(out, text.size(), "string length");
  appendBytes(out, text.data(), text.size());
}

StrChars readStrPayload(DecodeBudget& budget, const Bytearray& buffer, int index,
                        std::size_t ownSize, const char* what) {
  const auto [length, start] = unpackLength(budget.nesting, buffer, index, "string length");
  const auto size = static_cast<std::size_t>(length);
  // Length comes from the buffer itself and may claim more than is there, so it is checked before
  // a pointer to the characters is handed out.
  requireBytes(buffer, start, size, "string bytes");
  budget.chargeString(size, ownSize, what, index);
  // Points into buffer, so it holds only while buffer lives and is not resized.
  return {reinterpret_cast<const char*>(buffer.data()) + start, size, start + length};
}

}  // namespace detail

void PackTraits<Str>::encodeInto(Bytearray& out, const Generic& value) {
  detail::appendStrPayload(out, value.value<Str>());
}

DecoderResult PackTraits<Str>::decode(const Bytearray& buffer, int index) {
  return detail::decodeInScope(buffer, index, &detail::decodeStr);
}

}  // namespace encoding
