// Wire bytes stay what they were: a thousand random nested values packed by
// the build of commit 1babe63 (tests/encoding/random_values.golden, never to
// be regenerated) must come out of today's packer byte for byte, and decode
// back to values that pack to the same bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "random_values.hpp"

namespace encoding {
namespace {

Bytearray goldenBytes() {
  std::ifstream in(ENCODING_GOLDEN_FILE, std::ios::binary);
  return Bytearray((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Golden : public testing::Test {
 protected:
  const Bytearray golden = goldenBytes();
};

TEST_F(Golden, RandomValuesPackToTheRecordedBytes) {
  ASSERT_FALSE(golden.empty()) << "cannot read " << ENCODING_GOLDEN_FILE;
  std::size_t at = 0;
  for (int i = 0; i < test::kGoldenValues; ++i) {
    const Bytearray packed = Packer::pack(test::goldenValue(i));
    ASSERT_LE(at + packed.size(), golden.size()) << "value " << i;
    ASSERT_EQ(packed, Bytearray(golden.begin() + static_cast<long>(at),
                                golden.begin() + static_cast<long>(at + packed.size())))
        << "value " << i;
    at += packed.size();
  }
  EXPECT_EQ(at, golden.size());
}

TEST_F(Golden, RecordedBytesUnpackAndPackToThemselves) {
  ASSERT_FALSE(golden.empty()) << "cannot read " << ENCODING_GOLDEN_FILE;
  Bytearray repacked;
  int at = 0;
  for (int i = 0; i < test::kGoldenValues; ++i) {
    const auto [next, value] = Packer::unpack(golden, at);
    ASSERT_GT(next, at) << "value " << i;
    Packer::packInto(repacked, value);
    at = next;
  }
  EXPECT_EQ(at, static_cast<int>(golden.size()));
  EXPECT_EQ(repacked, golden);
}

}  // namespace
}  // namespace encoding
