/*
 * Pins down the table of codecs that Packer keeps: which types it holds, in which order, and under
 * which codes and names. It then looks up "JP" and checks that the entry leads to the functions of
 * the cv::Mat traits. A codec that is added, moved or given another code makes this test fail.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <typeindex>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "imaging/PackImage.hpp"

namespace {

using encoding::Packer;

TEST(Registry, HoldsTheEighteenCodecsOfTheProgramsInOrder) {
  const std::vector<std::type_index> types{typeid(bool),
                                           typeid(std::byte),
                                           typeid(char),
                                           typeid(unsigned char),
                                           typeid(short),
                                           typeid(unsigned short),
                                           typeid(int),
                                           typeid(unsigned int),
                                           typeid(long),
                                           typeid(unsigned long),
                                           typeid(long long),
                                           typeid(unsigned long long),
                                           typeid(float),
                                           typeid(double),
                                           typeid(encoding::Str),
                                           typeid(encoding::List),
                                           typeid(encoding::Dict),
                                           typeid(cv::Mat)};
  // Runs parallel to types, so a change to one list needs the same change at the same place in the
  // other.
  const std::vector<std::string> codes{"!?", "!c", "!b", "!B", "!h", "!H", "!i", "!I", "!l",
                                       "!L", "!q", "!Q", "!f", "!d", "!s", "![", "!{", "JP"};
  const std::vector<encoding::Info>& registry = Packer::_registeredPacker;
  // Has to stop on a difference, since the loop uses the registry's size to index the two lists.
  ASSERT_EQ(registry.size(), codes.size());
  for (std::size_t i = 0; i < registry.size(); ++i) {
    EXPECT_EQ(registry[i].index, types[i]) << "entry " << i;
    EXPECT_EQ(registry[i].code, codes[i]) << "entry " << i;
    EXPECT_EQ(registry[i].name, types[i].name()) << "entry " << i;
  }
  const encoding::Info image = Packer::getEncoderForCode("JP");
  // This is how GCC and Clang spell the type name of cv::Mat; typeid names depend on the compiler.
  EXPECT_EQ(image.name, "N2cv3MatE");
  // Compares the function addresses, so an entry with the right name but another type's functions
  // fails.
  EXPECT_EQ(image.encoder, &encoding::PackTraits<cv::Mat>::encode);
  EXPECT_EQ(image.decoder, &encoding::PackTraits<cv::Mat>::decode);
}

}  // namespace
