// The fourteen scalar codecs: exact wire bytes, round trips at the extremes
// of every type (floating-point bit patterns included), and long truncation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "wire.hpp"

namespace encoding {
namespace {

using test::wire;

template <typename T>
using limits = std::numeric_limits<T>;

// Builds a value from its exact bit pattern. memcpy copies the bytes without a numeric conversion,
// which is what lets a row name one particular NaN: 0x7F800001U becomes the float with those bits,
// whereas a cast would give a large ordinary number.
template <typename T, typename Bits>
T fromBits(Bits bits) {
  static_assert(sizeof(T) == sizeof(Bits));
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// One test case for any scalar type. The expected type is hidden inside holdsExpected, so rows for
// bool, long and double fit in one vector and share the same test bodies.
struct ScalarRow {
  std::string label;
  Generic value;
  Bytearray packed;
  // Checks that a decoded Generic holds the expected value of the expected
  // type, bit for bit.
  std::function<void(const Generic&)> holdsExpected;
};

// Makes a row whose decoded value may differ from the one sent, as for a long that loses its high
// bits. The check stops at a wrong type before it reads the value as T. It then compares memory
// instead of using ==, because a NaN is unequal to itself and -0.0 equals 0.0, so == would reject
// a correct NaN and accept a lost sign.
template <typename T>
ScalarRow decodesTo(std::string label, T sent, const char* packed, T received) {
  return {std::move(label), Generic(sent), wire(packed), [received](const Generic& decoded) {
            ASSERT_EQ(decoded.type(), typeid(T));
            const T& value = decoded.value<T>();
            EXPECT_EQ(std::memcmp(&value, &received, sizeof(T)), 0);
          }};
}

// The common case, in which the value received is the value sent.
template <typename T>
ScalarRow roundTrip(std::string label, T value, const char* packed) {
  return decodesTo<T>(std::move(label), value, packed, value);
}

// The template argument is written out where the literal alone would give another type: -2 is an
// int, so the short row needs roundTrip<short>. Multi-byte values are written high byte first, so
// 480 = 1 * 256 + 224 is 000001E0. In the rows that lose bits, -(1L << 31) - 1 has the low half
// 7FFFFFFF and so comes back as the positive 2147483647. Labels become test names and must be
// unique, with letters and digits only.
std::vector<ScalarRow> scalarRows() {
  return {
      roundTrip("BoolTrue", true, "!? 01"),
      roundTrip("BoolFalse", false, "!? 00"),
      roundTrip("ByteLow", std::byte{0x00}, "!c 00"),
      roundTrip("ByteA", std::byte{0x41}, "!c 41"),
      roundTrip("ByteHigh", std::byte{0xFF}, "!c FF"),
      roundTrip("CharA", 'A', "!b 41"),
      roundTrip("CharHighBit", static_cast<char>(0x80), "!b 80"),
      roundTrip("CharZero", '\0', "!b 00"),
      roundTrip<unsigned char>("UcharA", 65, "!B 41"),
      roundTrip("UcharMax", limits<unsigned char>::max(), "!B FF"),
      roundTrip<short>("ShortMinusTwo", -2, "!h FFFE"),
      roundTrip("ShortMin", limits<short>::min(), "!h 8000"),
      roundTrip("ShortMax", limits<short>::max(), "!h 7FFF"),
      roundTrip("UshortMax", limits<unsigned short>::max(), "!H FFFF"),
      roundTrip<unsigned short>("UshortOrder", 0x0102, "!H 0102"),
      roundTrip("Int480", 480, "!i 000001E0"),
      roundTrip("IntMinusOne", -1, "!i FFFFFFFF"),
      roundTrip("IntMin", limits<int>::min(), "!i 80000000"),
      roundTrip("IntMax", limits<int>::max(), "!i 7FFFFFFF"),
      roundTrip("UintMax", limits<unsigned int>::max(), "!I FFFFFFFF"),
      roundTrip<unsigned int>("UintOrder", 0x01020304, "!I 01020304"),
      roundTrip("LongMinusFive", -5L, "!l FFFFFFFB"),
      roundTrip<long>("LongInt32Min", limits<int32_t>::min(), "!l 80000000"),
      roundTrip<long>("LongInt32Max", limits<int32_t>::max(), "!l 7FFFFFFF"),
      roundTrip("UlongUint32Max", 4294967295UL, "!L FFFFFFFF"),
      roundTrip("UlongZero", 0UL, "!L 00000000"),
      roundTrip("LongLongMinusTwo", -2LL, "!q FFFFFFFFFFFFFFFE"),
      roundTrip("LongLongMin", limits<long long>::min(), "!q 8000000000000000"),
      roundTrip("LongLongMax", limits<long long>::max(), "!q 7FFFFFFFFFFFFFFF"),
      roundTrip("UlongLongMax", limits<unsigned long long>::max(), "!Q FFFFFFFFFFFFFFFF"),
      roundTrip("UlongLongOrder", 0x0102030405060708ULL, "!Q 0102030405060708"),
      roundTrip("FloatOne", 1.0F, "!f 3F800000"),
      roundTrip("FloatMinusZero", -0.0F, "!f 80000000"),
      roundTrip("FloatInfinity", limits<float>::infinity(), "!f 7F800000"),
      roundTrip("FloatMinusInfinity", -limits<float>::infinity(), "!f FF800000"),
      roundTrip("FloatMax", limits<float>::max(), "!f 7F7FFFFF"),
      roundTrip("FloatDenormMin", limits<float>::denorm_min(), "!f 00000001"),
      roundTrip("FloatQuietNanPayload", fromBits<float>(0xFFC12345U), "!f FFC12345"),
      roundTrip("FloatSignallingNan", fromBits<float>(0x7F800001U), "!f 7F800001"),
      roundTrip("DoubleOne", 1.0, "!d 3FF0000000000000"),
      roundTrip("DoubleMinusZero", -0.0, "!d 8000000000000000"),
      roundTrip("DoubleMinusInfinity", -limits<double>::infinity(), "!d FFF0000000000000"),
      roundTrip("DoubleLowest", limits<double>::lowest(), "!d FFEFFFFFFFFFFFFF"),
      roundTrip("DoubleDenormMin", limits<double>::denorm_min(), "!d 0000000000000001"),
      roundTrip("DoubleQuietNanPayload", fromBits<double>(0x7FF8000000000ABCULL),
                "!d 7FF8000000000ABC"),
      roundTrip("DoubleSignallingNan", fromBits<double>(0x7FF0000000000001ULL),
                "!d 7FF0000000000001"),
      // long and unsigned long travel as their low 32 bits.
      decodesTo("LongAbove32Bits", (1L << 32) + 5, "!l 00000005", 5L),
      decodesTo("LongMin", limits<long>::min(), "!l 00000000", 0L),
      decodesTo("LongUint32MaxTurnsNegative", 4294967295L, "!l FFFFFFFF", -1L),
      decodesTo("LongBelowInt32Min", -(1L << 31) - 1, "!l 7FFFFFFF", (1L << 31) - 1),
      decodesTo("UlongAbove32Bits", (1UL << 32) + 7, "!L 00000007", 7UL),
      decodesTo("UlongMax", limits<unsigned long>::max(), "!L FFFFFFFF", 4294967295UL),
  };
}

// GoogleTest finds this overload through the row's namespace and prints the label in failure
// messages; without it the row would appear as a dump of its raw bytes.
void PrintTo(const ScalarRow& row, std::ostream* os) {
  *os << row.label;
}

class Scalar : public testing::TestWithParam<ScalarRow> {};

TEST_P(Scalar, PacksToItsBytes) {
  EXPECT_EQ(Packer::pack(GetParam().value), GetParam().packed);
}

TEST_P(Scalar, UnpacksFromItsBytes) {
  // The first result is the index just after the value, so at offset 0 it must equal the packed
  // size: the decoder has consumed every byte and no more.
  const auto [next, value] = Packer::unpack(GetParam().packed, 0);
  EXPECT_EQ(next, static_cast<int>(GetParam().packed.size()));
  GetParam().holdsExpected(value);
}

TEST_P(Scalar, UnpacksAtAnOffsetAndReturnsWhatFollows) {
  // Both offsets are odd and the type code takes two bytes, so multi-byte payloads start at odd
  // indexes, 3 and 9. For Int480 at offset 7 the six packed bytes end at 13, and the packed -3
  // that follows must decode from exactly there. A wrong next index would land inside one value or
  // the other.
  for (const int offset : {1, 7}) {
    Bytearray buffer(static_cast<std::size_t>(offset), 0xAA);
    buffer.insert(buffer.end(), GetParam().packed.begin(), GetParam().packed.end());
    const Bytearray tail = Packer::pack(-3);
    buffer.insert(buffer.end(), tail.begin(), tail.end());
    const auto [next, value] = Packer::unpack(buffer, offset);
    EXPECT_EQ(next, offset + static_cast<int>(GetParam().packed.size()));
    GetParam().holdsExpected(value);
    EXPECT_EQ(std::get<1>(Packer::unpack(buffer, next)).value<int>(), -3);
  }
}

// The generator names each case after its row, so a failure reads as BoolTrue or LongMin and not
// as a position in the list.
INSTANTIATE_TEST_SUITE_P(Codecs, Scalar, testing::ValuesIn(scalarRows()),
                         [](const testing::TestParamInfo<ScalarRow>& row) {
                           return row.param.label;
                         });

// Encoding writes 01 for true, but decoding accepts other values. 0x02 and 0x80 would fail a
// decoder that compares with 1 or looks only at the lowest bit.
TEST(ScalarDecoding, AnyNonZeroByteIsTrue) {
  for (const unsigned char byte : std::vector<unsigned char>{0x01, 0x02, 0x80, 0xFF}) {
    const Bytearray packed{'!', '?', byte};
    EXPECT_TRUE(std::get<1>(Packer::unpack(packed, 0)).value<bool>()) << int{byte};
  }
}

// The payload byte is the same in all three, so the type code alone must select the type of the
// result.
TEST(ScalarDecoding, SameByteUnderThreeCodesGivesThreeTypes) {
  EXPECT_EQ(std::get<1>(Packer::unpack(wire("!c 41"), 0)).value<std::byte>(), std::byte{0x41});
  EXPECT_EQ(std::get<1>(Packer::unpack(wire("!b 41"), 0)).value<char>(), 'A');
  EXPECT_EQ(std::get<1>(Packer::unpack(wire("!B 41"), 0)).value<unsigned char>(), 65);
}

}  // namespace
}  // namespace encoding
