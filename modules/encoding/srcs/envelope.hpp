#pragma once

#include <algorithm>
#include <any>
#include <cstddef>

#include "encoding/pack.hpp"
#include "registry.hpp"

// The envelope of a packed value (its type code, then the payload of the
// codec registered under it) and its guards. What a container codec calls
// per element is inline, so that its loop makes no call but the codec's.
namespace encoding::detail {

// Smallest packed value: its type code alone, for a codec whose payload is
// empty (a unit type, a flag).
inline constexpr std::size_t kSmallestPackedValue = 2;

// The levels of pack calls on this thread.
inline thread_local Nesting tPackNesting{0, kMaxNestingDepth};

// Makes the Generic that reads a container's element in place.
struct GenericView {
  static Generic of(const std::any& held) { return Generic(Generic::ViewOf{}, held); }
};

// Appends value packed, one nesting level deeper; may leave part of the
// value in out when it throws.
inline void appendValue(Bytearray& out, const Generic& value) {
  const NestingLevel level(tPackNesting);
  const Encoder encoder = encoderFor(value.type(), tPackNesting.depth);
  appendFew(out, encoder.code);
  encoder.encodeInto(out, value);
}

// Appends the value that held holds, packed, as appendValue does, without
// copying it.
inline void appendHeld(Bytearray& out, const std::any& held) {
  appendValue(out, GenericView::of(held));
}

// Makes room for extra more bytes in out, growing it at least twofold so
// that many small reservations stay linear.
inline void reserveFor(Bytearray& out, std::size_t extra) {
  if (out.capacity() - out.size() < extra) {
    out.reserve(std::max(out.size() + extra, 2 * out.capacity()));
  }
}

// Decodes the packed value at index, one nesting level deeper under budget.
inline DecoderResult decodeValue(DecodeBudget& budget, const Bytearray& buffer, int index) {
  const NestingLevel level(budget.nesting);
  requireBytes(buffer, index, 2, "type code");
  const fDecoder decoder = decoderFor(buffer, index, budget.nesting.depth);
  budget.enterValue();
  return decoder(buffer, index + 2);
}

// Decodes a codec's payload at index under the budget it is charged to.
using PayloadDecoder = DecoderResult (*)(DecodeBudget& budget, const Bytearray& buffer, int index);

// A payload decoded by a direct call of its codec's decode: under the scope
// in force or, when none is, one of its own for buffer, taking the value's
// level as the envelope of Packer::unpack does.
DecoderResult decodeAlone(const Bytearray& buffer, int index, PayloadDecoder payload);

// A codec's decode: its payload, called from the envelope or on its own.
inline DecoderResult decodeInScope(const Bytearray& buffer, int index, PayloadDecoder payload) {
  DecodeBudget* budget = budgetInForce();
  return budget != nullptr && budget->takeEnteredLevel() ? payload(*budget, buffer, index)
                                                         : decodeAlone(buffer, index, payload);
}

}  // namespace encoding::detail
