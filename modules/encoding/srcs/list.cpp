/*
 * Packs a List as a count followed by its elements, each under its own type code, and unpacks the
 * same layout. Decoding passes decodeList to decodeInScope; decodeList then calls decodeValue for
 * each element with the same budget, so nested values draw on one allowance.
 */
#include <any>
#include <cstddef>
#include <utility>

#include "encoding/traits.hpp"
#include "envelope.hpp"
#include "prefixes.hpp"

namespace encoding {

namespace {

DecoderResult decodeList(detail::DecodeBudget& budget, const Bytearray& buffer, int index) {
  auto [count, next] = detail::unpackCount(budget.nesting, buffer, index, "list count");
  const auto elements = static_cast<std::size_t>(count);
  // This check and the charge below come before reserve, so a huge count in a short message fails
  // without a large allocation.
  requireBytes(buffer, next, elements * detail::kSmallestPackedValue, "list elements");
  budget.chargeContainer(elements, sizeof(std::any), sizeof(List), "list", index);
  List list;
  list.reserve(elements);
  for (std::size_t n = 0; n < elements; ++n) {
    auto [after, element] = detail::decodeValue(budget, buffer, next);
    list.push_back(std::move(element.get()));
    next = after;
  }
  return {next, Generic(std::move(list))};
}

}  // namespace

void PackTraits<List>::encodeInto(Bytearray& out, const Generic& value) {
  const List& list = value.value<List>();
  // Room for a List of ints; larger elements grow out as usual.
  detail::reserveFor(out, kPackedIntSize * (1 + list.size()));
  packLengthPrefix(out, list.size(), "list count");
  for (const std::any& element : list) {
    detail::appendHeld(out, element);
  }
}

DecoderResult PackTraits<List>::decode(const Bytearray& buffer, int index) {
  return detail::decodeInScope(buffer, index, &decodeList);
}

}  // namespace encoding
