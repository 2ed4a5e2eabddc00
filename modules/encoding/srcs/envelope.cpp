#include "envelope.hpp"

#include <cstddef>

namespace encoding {

namespace {

// Room that pack reserves before it starts: a small message (the frame size
// message takes 26 bytes) is packed with one allocation.
constexpr std::size_t kInitialPackCapacity = 64;

}  // namespace

DecoderResult detail::decodeAlone(const Bytearray& buffer, int index, PayloadDecoder payload) {
  const DecodeScope scope(buffer.size());  // joins the scope in force, if any
  DecodeBudget& budget = *budgetInForce();
  const NestingLevel level(budget.nesting);
  return payload(budget, buffer, index);
}

Bytearray Packer::pack(const Generic& value) {
  Bytearray out;
  out.reserve(kInitialPackCapacity);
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
