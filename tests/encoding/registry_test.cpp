// The registry that static initialisation builds in a binary whose several
// translation units (every test source here) include the codec headers.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <typeindex>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"

namespace encoding {
namespace {

struct Expected {
  std::type_index index;
  std::string code;
};

TEST(Registry, HoldsTheBuiltInCodecsOnceEachInTableOrder) {
  const std::vector<Expected> expected{
      {typeid(bool), "!?"},      {typeid(std::byte), "!c"},
      {typeid(char), "!b"},      {typeid(unsigned char), "!B"},
      {typeid(short), "!h"},     {typeid(unsigned short), "!H"},
      {typeid(int), "!i"},       {typeid(unsigned int), "!I"},
      {typeid(long), "!l"},      {typeid(unsigned long), "!L"},
      {typeid(long long), "!q"}, {typeid(unsigned long long), "!Q"},
      {typeid(float), "!f"},     {typeid(double), "!d"},
      {typeid(Str), "!s"},       {typeid(List), "!["},
      {typeid(Dict), "!{"},
  };
  const std::vector<Info>& registry = Packer::_registeredPacker;
  ASSERT_EQ(registry.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("position " + std::to_string(i + 1));
    EXPECT_EQ(registry[i].index, expected[i].index);
    EXPECT_EQ(registry[i].name, expected[i].index.name());
    EXPECT_EQ(registry[i].code, expected[i].code);
    EXPECT_NE(registry[i].encoder, nullptr);
    EXPECT_NE(registry[i].decoder, nullptr);
  }
}

TEST(Registry, EntriesCarryTheirOwnCodecs) {
  EXPECT_EQ(Packer::getEncoderForCode("!s").encoder, &PackTraits<Str>::encode);
  EXPECT_EQ(Packer::getEncoderForCode("!s").decoder, &PackTraits<Str>::decode);
  EXPECT_EQ(Packer::getEncoderForIndex(typeid(short)).decoder, &PackTraits<short>::decode);
}

}  // namespace
}  // namespace encoding
