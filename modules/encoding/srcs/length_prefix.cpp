/*
 * Reads and writes the packed int that opens strings and containers. Reading checks the nesting
 * level, then the type code, then the byte count, before the payload is touched; lengths and
 * counts differ only in how they treat a negative value. Writing makes its checks before the first
 * append, so a rejected size leaves the output unchanged.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "encoding/traits.hpp"
#include "envelope.hpp"
#include "prefixes.hpp"

namespace encoding {

namespace detail {

namespace {

// The payload of the packed int at index, which the caller has checked.
int readIntPayload(const Bytearray& buffer, int index) {
  const unsigned char* payload = buffer.data() + index + 2;
  // Each byte is widened before its shift, since an unsigned char would promote to int and 0x80
  // shifted by 24 would not fit. Bytes 00 00 01 02 give 258, and four FF bytes give -1.
  const auto wire =
      static_cast<IntWire>((uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) |
                           (uint32_t{payload[2]} << 8) | payload[3]);
  return fromWire<int, IntWire>(wire);
}

// The value of the packed int at index, one level below nesting.
int unpackPrefix(const Nesting& nesting, const Bytearray& buffer, int index, const char* what) {
  nesting.requireLevels(1);
  requireCode(buffer, index, kIntCode, what, "a packed int");
  requireBytes(buffer, index, kPackedIntSize, what);
  return readIntPayload(buffer, index);
}

// The decode levels in force, or none but the prefix's own when nothing is
// being decoded (a prefix read on its own).
const Nesting& decodeNesting() {
  // Static, because a reference to it is returned; at depth 0 it leaves room for the prefix's one
  // level.
  static constexpr Nesting kOnItsOwn{0, kMaxNestingDepth};
  const DecodeBudget* budget = budgetInForce();
  return budget != nullptr ? budget->nesting : kOnItsOwn;
}

}  // namespace

void requireCode(const Bytearray& buffer, int index, const TypeCode& code, const char* what,
                 const char* expected) {
  requireBytes(buffer, index, 2, what);
  if (hasCode(buffer, index, code)) {
    return;
  }
  // Only a code that some codec has counts as a wrong type; an unregistered one is reported as
  // NoEncoderForType.
  if (findEntryForCode(buffer, index) == nullptr) {
    throw NoEncoderForType();
  }
  throw FormatError(std::string(what) + " at byte " + std::to_string(index) + " is not " +
                    expected);
}

LengthPrefix unpackLength(const Nesting& nesting, const Bytearray& buffer, int index,
                          const char* what) {
  const int length = unpackPrefix(nesting, buffer, index, what);
  if (length < 0) {
    throw FormatError(std::string(what) + " at byte " + std::to_string(index) + " is negative (" +
                      std::to_string(length) + ")");
  }
  return {length, index + kPackedIntSize};
}

// A negative count reads as 0, so -1 yields an empty container where unpackLength would throw.
LengthPrefix unpackCount(const Nesting& nesting, const Bytearray& buffer, int index,
                         const char* what) {
  return {std::max(unpackPrefix(nesting, buffer, index, what), 0), index + kPackedIntSize};
}

}  // namespace detail

LengthPrefix unpackLengthPrefix(const Bytearray& buffer, int index, const char* what) {
  return detail::unpackLength(detail::decodeNesting(), buffer, index, what);
}

void packLengthPrefix(Bytearray& out, std::size_t size, const char* what) {
  // Checked before the cast to int below, which could not hold 2147483648.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw FormatError(std::string(what) + " " + std::to_string(size) + " exceeds " +
                      std::to_string(std::numeric_limits<int>::max()));
  }
  detail::tPackNesting.requireLevels(1);
  detail::appendFew(out, detail::kIntCode);
  detail::appendScalar<int, detail::IntWire>(out, static_cast<int>(size));
}

}  // namespace encoding
