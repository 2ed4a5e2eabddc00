// The registry that static initialisation builds in a binary whose several
// translation units (every test source here) include the codec headers, and
// some the test's own codec for an empty payload.
#include <gtest/gtest.h>

#include <any>
#include <cstddef>
#include <string>
#include <typeindex>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "unit_codec.hpp"

namespace encoding {
namespace {

// One expected registry row. The type's name is not stored, because the test derives it from
// index.name().
struct Expected {
  std::type_index index;
  std::string code;
};

TEST(Registry, HoldsTheBuiltInCodecsOnceEachInTableOrderThenTheTestsOwn) {
  const std::vector<Expected> expected{
      {typeid(bool), "!?"},      {typeid(std::byte), "!c"},
      {typeid(char), "!b"},      {typeid(unsigned char), "!B"},
      {typeid(short), "!h"},     {typeid(unsigned short), "!H"},
      {typeid(int), "!i"},       {typeid(unsigned int), "!I"},
      {typeid(long), "!l"},      {typeid(unsigned long), "!L"},
      {typeid(long long), "!q"}, {typeid(unsigned long long), "!Q"},
      {typeid(float), "!f"},     {typeid(double), "!d"},
      {typeid(Str), "!s"},       {typeid(List), "!["},
      {typeid(Dict), "!{"},      {typeid(test::Unit), "UN"},
  };
  const std::vector<Info>& registry = Packer::_registeredPacker;
  // The size must match before the loop, which reads both vectors at the same position and would
  // run past the end of a shorter registry. A codec registered twice, say once per translation
  // unit, already fails here.
  ASSERT_EQ(registry.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("position " + std::to_string(i + 1));
    EXPECT_EQ(registry[i].index, expected[i].index);
    EXPECT_EQ(registry[i].name, expected[i].index.name());
    EXPECT_EQ(registry[i].code, expected[i].code);
    EXPECT_NE(registry[i].encoder, nullptr);
    EXPECT_NE(registry[i].decoder, nullptr);
    EXPECT_NE(registry[i].encodeInto, nullptr);
  }
}

TEST(Registry, EntriesCarryTheirOwnCodecs) {
  // Function addresses are compared, so an entry must hold the codec's own static functions and
  // not a wrapper that behaves alike. Lookups by code and by type are both covered.
  EXPECT_EQ(Packer::getEncoderForCode("!s").encoder, &PackTraits<Str>::encode);
  EXPECT_EQ(Packer::getEncoderForCode("!s").decoder, &PackTraits<Str>::decode);
  EXPECT_EQ(Packer::getEncoderForIndex(typeid(short)).decoder, &PackTraits<short>::decode);
  EXPECT_EQ(Packer::getEncoderForCode("![").encodeInto, &PackTraits<List>::encodeInto);
  EXPECT_EQ(Packer::getEncoderForCode("!d").encodeInto, &PackTraits<double>::encodeInto);
}

// A codec with only encode appends in place through a wrapper around it,
// which writes exactly what encode returns.
TEST(Registry, CodecWithoutEncodeIntoAppendsWhatEncodeReturns) {
  const Info unit = Packer::getEncoderForCode("UN");
  ASSERT_NE(unit.encodeInto, nullptr);
  // The byte already in the buffer must survive: Unit adds nothing, so 'x' alone is left.
  Bytearray out{'x'};
  unit.encodeInto(out, test::Unit{});
  EXPECT_EQ(out, Bytearray{'x'});
  // The packed list is "![", then its count as a packed int (2), then the elements. Unit adds only
  // "UN", so the next element's "!i" follows at once; a stray payload byte would shift it.
  EXPECT_EQ(Packer::pack(List{std::any(test::Unit{}), std::any(1)}),
            Bytearray({'!', '[', '!', 'i', 0, 0, 0, 2, 'U', 'N', '!', 'i', 0, 0, 0, 1}));
}

// Every built-in encode returns what its encodeInto appends.
TEST(Registry, EncodeAndEncodeIntoWriteTheSamePayload) {
  const std::vector<Generic> values{Generic(true),
                                    Generic(-2),
                                    Generic(7UL),
                                    Generic(2.5F),
                                    Generic(Str("abc")),
                                    Generic(List{std::any(1)}),
                                    Generic(Dict{{"k", std::any('c')}})};
  for (const Generic& value : values) {
    const Info entry = Packer::getEncoderForIndex(value.type());
    // Both buffers start with the same byte, so an encodeInto that clears or overwrites what is
    // already there gives a different result from one that appends.
    Bytearray appended{'x'};
    entry.encodeInto(appended, value);
    Bytearray expected{'x'};
    const Bytearray payload = entry.encoder(value);
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(appended, expected) << entry.code;
  }
}

}  // namespace
}  // namespace encoding
