#include <cstddef>
#include <tuple>
#include <utility>

#include "encoding/traits.hpp"
#include "envelope.hpp"
#include "prefixes.hpp"
#include "str_payload.hpp"

namespace encoding {

namespace {

// Smallest Dict entry: a packed empty Str key and the smallest value.
constexpr std::size_t kSmallestDictEntry = 2 + kPackedIntSize + detail::kSmallestPackedValue;

// Levels of a Dict key below its Dict: the key and its length prefix.
constexpr int kKeyLevels = 2;

DecoderResult decodeDict(detail::DecodeBudget& budget, const Bytearray& buffer, int index) {
  auto [count, next] = detail::unpackCount(budget.nesting, buffer, index, "dict count");
  const auto entries = static_cast<std::size_t>(count);
  requireBytes(buffer, next, entries * kSmallestDictEntry, "dict entries");
  budget.chargeContainer(entries, sizeof(Dict::value_type), sizeof(Dict), "dict", index);
  Dict dict;
  for (std::size_t n = 0; n < entries; ++n) {
    budget.nesting.requireLevels(kKeyLevels);
    detail::requireCode(buffer, next, detail::kStrCode, "dict key", "a packed string");
    // The key's own Str is in the entry, charged with it.
    const detail::StrChars key = detail::readStrPayload(budget, buffer, next + 2, 0, "dict key");
    auto [afterValue, element] = detail::decodeValue(budget, buffer, key.next);
    // Keys arrive in ascending order from every encoder, so the end is the
    // right place for each new one; the first of repeated keys stays.
    dict.emplace_hint(dict.end(), std::piecewise_construct,
                      std::forward_as_tuple(key.data, key.length),
                      std::forward_as_tuple(std::move(element.get())));
    next = afterValue;
  }
  return {next, Generic(std::move(dict))};
}

}  // namespace

void PackTraits<Dict>::encodeInto(Bytearray& out, const Generic& value) {
  const Dict& dict = value.value<Dict>();
  packLengthPrefix(out, dict.size(), "dict count");
  for (const auto& [key, element] : dict) {
    detail::tPackNesting.requireLevels(kKeyLevels);
    detail::appendFew(out, detail::kStrCode);
    detail::appendStrPayload(out, key);
    detail::appendHeld(out, element);
  }
}

DecoderResult PackTraits<Dict>::decode(const Bytearray& buffer, int index) {
  return detail::decodeInScope(buffer, index, &decodeDict);
}

}  // namespace encoding
