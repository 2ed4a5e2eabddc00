// Decoding under explicit DecodeLimits: each limit accepts values that take
// exactly that much and rejects them one below, through Packer::unpack and
// through a codec called under a DecodeScope; a scope bounds all it decodes
// together, on its own thread only.
#include <gtest/gtest.h>

#include <any>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"

namespace encoding {
namespace {

// The defaults, with one limit set to amount.
using LimitAt = DecodeLimits (*)(std::size_t amount);

// Only one limit moves and the others keep their defaults, so a rejection in these small cases
// comes from the limit under test. This and the three functions below share one signature so that
// a row can hold any of them as a LimitAt.
DecodeLimits elementsAt(std::size_t amount) {
  DecodeLimits limits;
  limits.elements = amount;
  return limits;
}

DecodeLimits stringBytesAt(std::size_t amount) {
  DecodeLimits limits;
  limits.stringBytes = amount;
  return limits;
}

DecodeLimits totalBytesAt(std::size_t amount) {
  DecodeLimits limits;
  limits.totalBytes = amount;
  return limits;
}

DecodeLimits depthAt(std::size_t amount) {
  DecodeLimits limits;
  // The depth limit is an int, unlike the amount that the shared signature passes.
  limits.depth = static_cast<int>(amount);
  return limits;
}

// The tests use takes and takes - 1 as the limit, so takes must be at least 1: from 0 the
// subtraction would wrap to the largest size_t and nothing would be rejected.
struct LimitRow {
  std::string label;
  Generic value;
  LimitAt limitAt;
  // What decoding the value takes of that limit.
  std::size_t takes;
};

void PrintTo(const LimitRow& row, std::ostream* os) {
  *os << row.label;
}

// Sizes of library types differ between standard libraries, so the byte rows are computed from
// sizeof and not written as numbers.
constexpr std::size_t kAny = sizeof(std::any);
// An entry already includes the key's Str object, which is why the DictBytes row adds just the 2
// characters of "ab".
constexpr std::size_t kEntry = sizeof(Dict::value_type);

// Amounts are summed over the whole value, not per container. NestedElementsTogether takes 2 for
// the outer list, 2 for the inner list and 1 for the dict entry, 5 in all; KeyAndValueCharacters
// takes 2 for "ab" and 3 for "xyz".
std::vector<LimitRow> limitRows() {
  const List threeInts{std::any(1), std::any(2), std::any(3)};
  return {
      {"ListElements", threeInts, elementsAt, 3},
      {"DictEntries", Dict{{"a", std::any(1)}, {"b", std::any(2)}}, elementsAt, 2},
      {"NestedElementsTogether",
       List{std::any(List{std::any(1), std::any(2)}), std::any(Dict{{"k", std::any(3)}})},
       elementsAt, 5},
      {"StrCharacters", Str("abc"), stringBytesAt, 3},
      {"KeyAndValueCharacters", Dict{{"ab", std::any(Str("xyz"))}}, stringBytesAt, 5},
      {"ListBytes", threeInts, totalBytesAt, sizeof(List) + 3 * kAny},
      {"StrBytes", Str("abc"), totalBytesAt, sizeof(Str) + 3},
      {"DictBytes", Dict{{"ab", std::any(1)}}, totalBytesAt, sizeof(Dict) + kEntry + 2},
      {"StrInListBytes", List{std::any(Str("ab"))}, totalBytesAt,
       sizeof(List) + kAny + sizeof(Str) + 2},
      // A level per container and per int; a Dict key takes two, its prefix
      // being one below it.
      {"ListInListDepth", List{std::any(List{std::any(1)})}, depthAt, 3},
      {"DictKeyDepth", Dict{{"k", std::any(1)}}, depthAt, 3},
  };
}

// The members can call GetParam in their initializers because GoogleTest sets the parameter before
// it constructs the fixture.
class Limit : public testing::TestWithParam<LimitRow> {
 protected:
  const Bytearray packed = Packer::pack(GetParam().value);
  const DecodeLimits exact = GetParam().limitAt(GetParam().takes);
  const DecodeLimits oneBelow = GetParam().limitAt(GetParam().takes - 1);
};

TEST_P(Limit, UnpackAcceptsExactlyWhatTheValueTakes) {
  const auto [next, value] = Packer::unpack(packed, 0, exact);
  EXPECT_EQ(next, static_cast<int>(packed.size()));
  EXPECT_EQ(Packer::pack(value), packed);
  EXPECT_THROW(Packer::unpack(packed, 0, oneBelow), FormatError);
}

TEST_P(Limit, CodecUnderAScopeAcceptsExactlyWhatTheValueTakes) {
  // The registry's decoder takes a payload, so the calls below start at byte 2, behind the code.
  const fDecoder decode = Packer::getEncoderForIndex(GetParam().value.type()).decoder;
  {
    // The block closes this scope before the next one opens. Nested in it, the tighter limits
    // would not take effect, since the outer scope stays in force.
    const DecodeScope scope(exact);
    EXPECT_EQ(std::get<0>(decode(packed, 2)), static_cast<int>(packed.size()));
  }
  const DecodeScope scope(oneBelow);
  EXPECT_THROW(decode(packed, 2), FormatError);
}

INSTANTIATE_TEST_SUITE_P(Limits, Limit, testing::ValuesIn(limitRows()),
                         [](const testing::TestParamInfo<LimitRow>& row) {
                           return row.param.label;
                         });

const Bytearray& threeElements() {
  static const Bytearray kPacked = Packer::pack(List{std::any(1), std::any(2), std::any(3)});
  return kPacked;
}

TEST(DecodeScope, BoundsEverythingDecodedUnderItTogether) {
  {
    // The first unpack takes 3 of the 5 elements and leaves 2, so the second fails although its 3
    // would fit the limit alone.
    const DecodeScope scope(elementsAt(5));
    EXPECT_NO_THROW(Packer::unpack(threeElements(), 0));
    EXPECT_THROW(Packer::unpack(threeElements(), 0), FormatError);
  }
  EXPECT_NO_THROW(Packer::unpack(threeElements(), 0));  // closed: the defaults again
}

TEST(DecodeScope, LimitsOfAnInnerUnpackDoNotReplaceTheScopeInForce) {
  const DecodeScope scope(elementsAt(2));
  EXPECT_THROW(Packer::unpack(threeElements(), 0, elementsAt(10)), FormatError);
  // Opening another scope does not loosen the limits either: the 2 of the outer one still holds
  // against three elements.
  const DecodeScope inner(elementsAt(10));
  EXPECT_THROW(Packer::unpack(threeElements(), 0), FormatError);
}

TEST(DecodeScope, HoldsOnlyOnTheThreadThatOpenedIt) {
  const DecodeScope scope(elementsAt(0));
  EXPECT_THROW(Packer::unpack(threeElements(), 0), FormatError);
  // The same bytes decode on a new thread, where no scope is open and the defaults apply.
  std::thread other([] { EXPECT_NO_THROW(Packer::unpack(threeElements(), 0)); });
  // The thread must be joined before its object is destroyed, or the program would terminate.
  other.join();
}

TEST(DecodeScope, RejectionNamesTheValueAndTheLimit) {
  try {
    Packer::unpack(threeElements(), 0, elementsAt(2));
    // Reached only if unpack throws nothing; without it the test would pass with no message
    // checked.
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& error) {
    // Byte 2 is where the list's payload starts, behind its two-byte code, and the 2 elements are
    // the limit, not the count of 3 that was asked for.
    EXPECT_STREQ(error.what(),
                 "list at byte 2 would take the values decoded from this message past their "
                 "limit of 2 elements");
  }
}

}  // namespace
}  // namespace encoding
