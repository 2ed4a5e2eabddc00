// The envelope of a packed value: type code lookup, absolute positions,
// values back to back, and what a Generic holds.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <string>
#include <typeindex>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "wire.hpp"

namespace encoding {
namespace {

using test::wire;

// The code !i is the bytes 21 69, and the payload follows with the highest byte first. Unpacking
// returns the position just after the value, here 2 + 4 = 6.
TEST(Envelope, PacksIntAsCodeAndFourBigEndianBytes) {
  const Bytearray packed = Packer::pack(5);
  EXPECT_EQ(packed, (Bytearray{0x21, 0x69, 0x00, 0x00, 0x00, 0x05}));
  const auto [next, value] = Packer::unpack(packed, 0);
  EXPECT_EQ(next, 6);
  EXPECT_EQ(value.value<int>(), 5);
}

TEST(Envelope, PositionsAreAbsolute) {
  // Ten filler bytes put the value at positions 10 to 15, so the returned position is 16, counted
  // from the start of the buffer and not from the value. The filler byte after it must not disturb
  // decoding.
  Bytearray buffer(10, 0xEE);
  const Bytearray packed = Packer::pack(5);
  buffer.insert(buffer.end(), packed.begin(), packed.end());
  buffer.push_back(0xEE);
  const auto [next, value] = Packer::unpack(buffer, 10);
  EXPECT_EQ(next, 16);
  EXPECT_EQ(value.value<int>(), 5);
}

TEST(Envelope, ValuesBackToBackUnpackInOrder) {
  const std::vector<Generic> values{Generic(5), Generic(Str("abc")), Generic(2.5),
                                    Generic(List{std::any(1), std::any(true)}), Generic('z')};
  Bytearray buffer;
  for (const Generic& value : values) {
    Packer::packInto(buffer, value);
  }
  int position = 0;
  for (const Generic& expected : values) {
    const auto [next, value] = Packer::unpack(buffer, position);
    EXPECT_EQ(value.type(), expected.type());
    // Values are compared through their packed bytes, after the type check, which also covers the
    // nested List without comparing std::any contents.
    EXPECT_EQ(Packer::pack(value), Packer::pack(expected));
    // Each returned position is the start of the next value, since nothing separates values in the
    // buffer. Ending exactly at the buffer size shows that no byte was skipped or left over.
    position = next;
  }
  EXPECT_EQ(position, static_cast<int>(buffer.size()));
}

TEST(Envelope, PackIntoAppendsWhatPackReturns) {
  // The output starts non-empty so that overwriting or clearing it would show.
  Bytearray out = wire("'head");
  Packer::packInto(out, Str("abc"));
  EXPECT_EQ(out, wire("'head !s !i 00000003 'abc"));
}

TEST(Envelope, PackHeldIntoAppendsWhatPackReturnsForTheHeldValue) {
  // The held values cover a scalar, a Str, a List within a List and a Dict, because containers
  // pack their elements from std::any too.
  for (const std::any& held :
       {std::any(5), std::any(Str("abc")), std::any(List{std::any(List{std::any(1.5)})}),
        std::any(Dict{{"k", std::any(Str("v"))}})}) {
    Bytearray out = wire("'head");
    Packer::packHeldInto(out, held);
    Bytearray expected = wire("'head");
    Packer::packInto(expected, held);
    EXPECT_EQ(out, expected);
  }
  Bytearray out;
  // An empty std::any has no type with a codec, so it is rejected in the same way as an
  // unsupported type.
  EXPECT_THROW(Packer::packHeldInto(out, std::any()), NoEncoderForType);
}

// A std::any given to Generic is unwrapped, not nested: the reported type is that of the content,
// for a copied and for a moved std::any alike. Otherwise the codec lookup would search for
// std::any itself.
TEST(Envelope, GenericFromAnyHoldsTheAnysContent) {
  const std::any held = 480;
  const Generic fromAny(held);
  EXPECT_EQ(fromAny.type(), typeid(int));
  EXPECT_EQ(Packer::pack(fromAny), Packer::pack(480));
  const Generic fromMovedAny(std::any(Str("x")));
  EXPECT_EQ(fromMovedAny.type(), typeid(Str));
}

TEST(Envelope, ValuesWithoutCodecAreNotPacked) {
  EXPECT_EQ(Generic().type(), typeid(void));
  EXPECT_THROW(Packer::pack(Generic()), NoEncoderForType);
  // A string literal stays a const char* and is not turned into a Str, so callers must build the
  // string themselves before packing.
  EXPECT_EQ(Generic("abc").type(), typeid(const char*));
  EXPECT_THROW(Packer::pack("abc"), NoEncoderForType);
  // signed char is a type distinct from both char and unsigned char, and the lookup goes by exact
  // type.
  EXPECT_THROW(Packer::pack(static_cast<signed char>(1)), NoEncoderForType);
  EXPECT_THROW(Packer::pack(1.0L), NoEncoderForType);
  EXPECT_THROW(Packer::pack(std::vector<int>{1}), NoEncoderForType);
  EXPECT_EQ(Packer::pack(std::string("abc")), wire("!s !i 00000003 'abc"));
}

TEST(Envelope, PackThrowsBeforeAppendingAnything) {
  Bytearray out = wire("'head");
  EXPECT_THROW(Packer::packInto(out, "abc"), NoEncoderForType);
  // A failed pack leaves earlier output as it was, so a caller can catch the exception and go on
  // using the same buffer.
  EXPECT_EQ(out, wire("'head"));
}

TEST(Envelope, ValueOfAnotherTypeThrows) {
  const Generic number(5);
  // Access needs the exact held type; no numeric conversion takes place, not even from int to long
  // or unsigned int.
  EXPECT_THROW(number.value<long>(), std::bad_any_cast);
  EXPECT_THROW(number.value<Str>(), std::bad_any_cast);
  EXPECT_THROW(Generic().value<int>(), std::bad_any_cast);
  Generic mutableNumber(5);
  // On a non-const Generic, value returns a reference, so the assignment changes the held int in
  // place.
  mutableNumber.value<int>() = 7;
  EXPECT_EQ(mutableNumber.value<int>(), 7);
  EXPECT_THROW(mutableNumber.value<unsigned int>(), std::bad_any_cast);
}

TEST(Envelope, CopiedGenericOwnsItsValue) {
  Generic original(Str("abc"));
  const Generic copy = original;
  // The change goes through the original after the copy was made, so shared storage would show up
  // as "changed" in the copy.
  original.value<Str>() = "changed";
  EXPECT_EQ(copy.value<Str>(), "abc");
}

TEST(Lookup, FindsEntriesByCodeNameAndIndex) {
  const Info byCode = Packer::getEncoderForCode("!i");
  EXPECT_EQ(byCode.index, std::type_index(typeid(int)));
  EXPECT_EQ(byCode.code, "!i");
  EXPECT_NE(byCode.encoder, nullptr);
  EXPECT_NE(byCode.decoder, nullptr);
  // The text of type_info::name differs between compilers, so the key is taken from typeid at run
  // time instead of being written out.
  EXPECT_EQ(Packer::getEncoderForName(typeid(double).name()).code, "!d");
  EXPECT_EQ(Packer::getEncoderForIndex(typeid(List)).code, "![");
}

// A failed lookup does not throw; it returns an Info with the index of void, empty strings and
// null functions. Callers must check for that before calling the encoder or decoder.
TEST(Lookup, UnknownKeysGiveNone) {
  for (const Info& info : {Packer::getEncoderForCode(""), Packer::getEncoderForCode("!x"),
                           Packer::getEncoderForCode("JP"), Packer::getEncoderForName("no such"),
                           Packer::getEncoderForIndex(typeid(signed char))}) {
    EXPECT_EQ(info.index, std::type_index(typeid(void)));
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.code, "");
    EXPECT_EQ(info.encoder, nullptr);
    EXPECT_EQ(info.decoder, nullptr);
    EXPECT_EQ(info.encodeInto, nullptr);
  }
}

}  // namespace
}  // namespace encoding
