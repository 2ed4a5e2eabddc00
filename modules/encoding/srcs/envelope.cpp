#include "envelope.hpp"

#include <any>
#include <cstddef>

#include "registry.hpp"

namespace encoding {

namespace detail {

// Makes the Generic that reads a container's element in place.
struct GenericView {
  static Generic of(const std::any& held) { return Generic(Generic::ViewOf{}, held); }
};

namespace {

// Room that pack reserves before it starts: a small message (the frame size
// message takes 26 bytes) is packed with one allocation.
constexpr std::size_t kInitialPackCapacity = 64;

thread_local Nesting tPackNesting{0, kMaxNestingDepth};

// Appends value packed, one nesting level deeper; may leave part of the
// value in out when it throws.
void appendValue(Bytearray& out, const Generic& value) {
  const NestingLevel level(tPackNesting);
  const Encoder encoder = encoderFor(value.type(), tPackNesting.depth);
  appendFew(out, encoder.code);
  encoder.encodeInto(out, value);
}

}  // namespace

Nesting& packNesting() {
  return tPackNesting;
}

void appendHeld(Bytearray& out, const std::any& held) {
  appendValue(out, GenericView::of(held));
}

DecoderResult decodeValue(DecodeBudget& budget, const Bytearray& buffer, int index) {
  const NestingLevel level(budget.nesting);
  requireBytes(buffer, index, 2, "type code");
  const fDecoder decoder = decoderFor(buffer, index, budget.nesting.depth);
  budget.enterValue();
  return decoder(buffer, index + 2);
}

DecoderResult decodeAlone(const Bytearray& buffer, int index, PayloadDecoder payload) {
  const DecodeScope scope(buffer.size());  // joins the scope in force, if any
  DecodeBudget& budget = *budgetInForce();
  const NestingLevel level(budget.nesting);
  return payload(budget, buffer, index);
}

}  // namespace detail

Bytearray Packer::pack(const Generic& value) {
  Bytearray out;
  out.reserve(detail::kInitialPackCapacity);
  packInto(out, value);
  return out;
}

void Packer::packInto(Bytearray& out, const Generic& value) {
  const std::size_t start = out.size();
  try {
    detail::appendValue(out, value);
  } catch (...) {
    out.resize(start);  // a value that cannot be packed leaves out as it was
    throw;
  }
}

void Packer::packHeldInto(Bytearray& out, const std::any& held) {
  detail::appendHeld(out, held);
}

DecoderResult Packer::unpack(const Bytearray& buffer, int index) {
  const DecodeScope scope(buffer.size());
  return detail::decodeValue(*detail::budgetInForce(), buffer, index);
}

DecoderResult Packer::unpack(const Bytearray& buffer, int index, const DecodeLimits& limits) {
  const DecodeScope scope(limits);
  return detail::decodeValue(*detail::budgetInForce(), buffer, index);
}

}  // namespace encoding
