// A codec's decode and its registry entry's decoder called directly, outside
// Packer::unpack: on a thread that never unpacked and on one whose last
// unpack was accepted or rejected, they decode as Packer::unpack does and
// reject hostile payloads with the same bounds.
#include <gtest/gtest.h>

#include <any>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "hostile.hpp"
#include "packed_list.hpp"
#include "wire.hpp"

namespace encoding {
namespace {

using test::wire;

// The ways to reach a codec's payload decoder without Packer::unpack.
struct Entry {
  std::string label;
  fDecoder (*decoderFor)(fDecoder codec, const Bytearray& packed);
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> kEntries{
      {"codec decode", [](fDecoder codec, const Bytearray& /*packed*/) { return codec; }},
      {"registry decoder",
       [](fDecoder /*codec*/, const Bytearray& packed) {
         return Packer::getEncoderForCode(std::string(packed.begin(), packed.begin() + 2)).decoder;
       }},
  };
  return kEntries;
}

// A message whose values would go past the decode budget, unpacked before
// the direct call: what a budget left over on the thread would refuse.
const Bytearray& budgetExhaustingMessage() {
  static const Bytearray kMessage = test::packedListOf(500000, Str{});
  return kMessage;
}

// The threads, and what they unpacked before, that the direct calls run on.
struct Condition {
  std::string label;
  void (*before)();
  bool freshThread;
};

const std::vector<Condition>& conditions() {
  static const std::vector<Condition> kConditions{
      {"on a fresh thread", [] {}, true},
      {"after an accepted unpack", [] { Packer::unpack(Packer::pack(Str("earlier")), 0); }, false},
      {"after an unpack rejected at the budget",
       [] { EXPECT_THROW(Packer::unpack(budgetExhaustingMessage(), 0), FormatError); }, false},
  };
  return kConditions;
}

// Runs check once per entry and condition, with what they are in the trace.
void forEveryEntryAndCondition(fDecoder codec, const Bytearray& packed,
                               const std::function<void(fDecoder)>& check) {
  for (const Entry& entry : entries()) {
    for (const Condition& condition : conditions()) {
      const fDecoder decoder = entry.decoderFor(codec, packed);
      ASSERT_NE(decoder, nullptr) << entry.label;
      // Traces are per thread, and an exception would end a thread of its
      // own: both are taken care of in the run.
      const auto run = [&] {
        SCOPED_TRACE(entry.label + " " + condition.label);
        try {
          condition.before();
          check(decoder);
        } catch (const std::exception& error) {
          ADD_FAILURE() << "threw: " << error.what();
        }
      };
      if (condition.freshThread) {
        std::thread(run).join();
      } else {
        run();
      }
    }
  }
}

struct DirectRow {
  std::string label;
  Generic value;
  fDecoder codec;
};

void PrintTo(const DirectRow& row, std::ostream* os) {
  *os << row.label;
}

class DirectDecode : public testing::TestWithParam<DirectRow> {};

TEST_P(DirectDecode, GivesWhatUnpackGives) {
  const Bytearray packed = Packer::pack(GetParam().value);
  forEveryEntryAndCondition(GetParam().codec, packed, [&](fDecoder decoder) {
    const auto [next, value] = decoder(packed, 2);
    EXPECT_EQ(next, static_cast<int>(packed.size()));
    EXPECT_EQ(value.type(), GetParam().value.type());
    EXPECT_EQ(Packer::pack(value), packed);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DirectDecode,
    testing::Values(
        DirectRow{"Str", Str("abc"), &PackTraits<Str>::decode},
        DirectRow{"EmptyStr", Str(), &PackTraits<Str>::decode},
        DirectRow{"List", List{std::any(480), std::any(Str("x")), std::any(List{std::any(1.5)})},
                  &PackTraits<List>::decode},
        DirectRow{"Dict", Dict{{"a", std::any(1)}, {"b", std::any(Dict{{"c", std::any(Str())}})}},
                  &PackTraits<Dict>::decode},
        DirectRow{"Int", 480, &PackTraits<int>::decode}),
    [](const testing::TestParamInfo<DirectRow>& row) { return row.param.label; });

struct HostileRow {
  std::string label;
  Bytearray (*makeBytes)();
  fDecoder codec;
};

void PrintTo(const HostileRow& row, std::ostream* os) {
  *os << row.label;
}

// What a call throws: the FormatError's message, or nothing when it throws
// no FormatError.
std::optional<std::string> formatErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const FormatError& error) {
    return error.what();
  } catch (...) {
  }
  return std::nullopt;
}

class DirectDecodeOfHostileBytes : public testing::TestWithParam<HostileRow> {};

// The direct calls reject the payload with the FormatError that unpack
// throws for the packed value: the same limit, at the same byte.
TEST_P(DirectDecodeOfHostileBytes, IsRejectedAsUnpackRejectsIt) {
  const Bytearray packed = GetParam().makeBytes();
  const std::optional<std::string> viaUnpack = formatErrorOf([&] { Packer::unpack(packed, 0); });
  ASSERT_TRUE(viaUnpack.has_value()) << "unpack does not reject the bytes";
  forEveryEntryAndCondition(GetParam().codec, packed, [&](fDecoder decoder) {
    EXPECT_EQ(formatErrorOf([&] { decoder(packed, 2); }), viaUnpack);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DirectDecodeOfHostileBytes,
    testing::Values(
        HostileRow{"ListsTooDeep", [] { return test::nestedBytes(kMaxNestingDepth, false); },
                   &PackTraits<List>::decode},
        HostileRow{"DictsTooDeep", [] { return test::nestedBytes(kMaxNestingDepth - 1, true); },
                   &PackTraits<Dict>::decode},
        HostileRow{"ListOfTooManyElements", test::listCountBeyondBudget, &PackTraits<List>::decode},
        HostileRow{"ListOfTooManyStrs", [] { return test::packedListOf(500000, Str{}); },
                   &PackTraits<List>::decode},
        HostileRow{"DictOfTooManyEntries", test::dictCountBeyondBudget, &PackTraits<Dict>::decode},
        HostileRow{"StrTooLong", [] { return wire("!s !i 7FFFFFFF 'abc"); },
                   &PackTraits<Str>::decode},
        HostileRow{"EmptyStrTooLong", [] { return wire("!s !i 00000001"); },
                   &PackTraits<Str>::decode},
        HostileRow{"DictKeyTooLong", [] { return wire("!{ !i 00000001 !s !i 7FFFFFFF 'k"); },
                   &PackTraits<Dict>::decode},
        HostileRow{"IntCut", [] { return wire("!i 000000"); }, &PackTraits<int>::decode}),
    [](const testing::TestParamInfo<HostileRow>& row) { return row.param.label; });

// The deepest values that unpack accepts decode directly as well: the
// direct calls are not bounded more tightly either.
TEST(DirectDecodeOfDeepValues, AcceptsWhatUnpackAccepts) {
  const Bytearray lists = test::nestedBytes(kMaxNestingDepth - 1, false);
  const Bytearray dicts = test::nestedBytes(kMaxNestingDepth - 2, true);
  ASSERT_NO_THROW(Packer::unpack(lists, 0));
  ASSERT_NO_THROW(Packer::unpack(dicts, 0));
  forEveryEntryAndCondition(&PackTraits<List>::decode, lists, [&](fDecoder decoder) {
    EXPECT_EQ(std::get<0>(decoder(lists, 2)), static_cast<int>(lists.size()));
  });
  forEveryEntryAndCondition(&PackTraits<Dict>::decode, dicts, [&](fDecoder decoder) {
    EXPECT_EQ(std::get<0>(decoder(dicts, 2)), static_cast<int>(dicts.size()));
  });
}

}  // namespace
}  // namespace encoding
