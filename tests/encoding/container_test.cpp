// The Str, List and Dict codecs: exact wire bytes, decoded structure, key
// order and repeated keys.
#include <gtest/gtest.h>

#include <any>
#include <ostream>
#include <string>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "unit_codec.hpp"
#include "wire.hpp"

namespace encoding {
namespace {

using test::repack;
using test::Unit;
using test::wire;

// One case of the table: packed is both what encoding value must give and one of the forms that
// must decode back to it. Rows that name no other forms get an empty list from the default.
struct ContainerRow {
  std::string label;
  Generic value;
  Bytearray packed;
  // Other bytes that decode to the same value, which no encoder writes.
  std::vector<Bytearray> alsoDecodedFrom = {};
};

// In these rows a value is a two-byte code and its payload, and a container's payload opens with
// its count packed as an int. FrameSizeMessage shows it: the code ![, then !i 00000003 for three
// elements, then 480 as !i 000001E0, 640 as !i 00000280 and 3. Dict rows list their entries in the
// order of the keys' bytes, whatever order the initializer has.
std::vector<ContainerRow> containerRows() {
  // The length is passed because a construction from the literal alone would stop at the first
  // zero byte and hold just "a".
  const Str withZeros("a\0b\0", 4);
  return {
      {"FrameSizeMessage", List{std::any(480), std::any(640), std::any(3)},
       wire("![ !i 00000003 !i 000001E0 !i 00000280 !i 00000003")},
      {"StrAbc", Str("abc"), wire("!s !i 00000003 'abc")},
      {"StrEmpty", Str(), wire("!s !i 00000000")},
      {"StrWithZeroBytes", withZeros, wire("!s !i 00000004 61006200")},
      {"StrHighBytes", Str("\xff\x80"), wire("!s !i 00000002 FF80")},
      // A negative count is an empty container.
      {"ListEmpty",
       List{},
       wire("![ !i 00000000"),
       {wire("![ !i FFFFFFFF"), wire("![ !i 80000000")}},
      {"DictEmpty",
       Dict{},
       wire("!{ !i 00000000"),
       {wire("!{ !i FFFFFFFE"), wire("!{ !i 80000000")}},
      // Elements whose payload is empty take two bytes each.
      {"ListOfEmptyPayloads", List{std::any(Unit{}), std::any(Unit{}), std::any(Unit{})},
       wire("![ !i 00000003 'UN 'UN 'UN")},
      {"DictOfAnEmptyPayloadUnderAnEmptyKey", Dict{{"", std::any(Unit{})}},
       wire("!{ !i 00000001 !s !i 00000000 'UN")},
      {"DictOfEmptyPayloads", Dict{{"a", std::any(Unit{})}, {"b", std::any(Unit{})}},
       wire("!{ !i 00000002 !s !i 00000001 'a 'UN !s !i 00000001 'b 'UN")},
      {"DictTwoEntries", Dict{{"b", std::any(1)}, {"a", std::any(Str("x"))}},
       wire("!{ !i 00000002 !s !i 00000001 'a !s !i 00000001 'x !s !i 00000001 'b "
            "!i 00000001")},
      {"DictKeysInUnsignedByteOrder",
       Dict{{"\xff", std::any(true)}, {"ab", std::any(false)}, {"a", std::any(true)}},
       wire("!{ !i 00000003 !s !i 00000001 'a !? 01 !s !i 00000002 'ab !? 00 "
            "!s !i 00000001 FF !? 01")},
      {"ListInList", List{std::any(List{std::any(7)})},
       wire("![ !i 00000001 ![ !i 00000001 !i 00000007")},
      {"ListOfMixedTypes", List{std::any(1), std::any(2.0), std::any(Str("s"))},
       wire("![ !i 00000003 !i 00000001 !d 4000000000000000 !s !i 00000001 's")},
      {"DictOfContainers",
       Dict{{"l", std::any(List{std::any('c')})}, {"d", std::any(Dict{{"", std::any(2L)}})}},
       wire("!{ !i 00000002 !s !i 00000001 'd !{ !i 00000001 !s !i 00000000 !l 00000002 "
            "!s !i 00000001 'l ![ !i 00000001 !b 63")},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ContainerRow; a failure then shows the label.
void PrintTo(const ContainerRow& row, std::ostream* os) {
  *os << row.label;
}

class Container : public testing::TestWithParam<ContainerRow> {};

TEST_P(Container, PacksToItsBytes) {
  // The whole byte string is compared, so a wrong count, a wrong element code or Dict keys out of
  // order fail here alike.
  EXPECT_EQ(Packer::pack(GetParam().value), GetParam().packed);
}

// Each form decodes to the value, up to its own end and not beyond.
TEST_P(Container, UnpacksToTheSameValue) {
  // The forms no encoder writes and the encoder's own form go through the same checks, so a row
  // with two others runs the loop three times.
  std::vector<Bytearray> forms = GetParam().alsoDecodedFrom;
  forms.push_back(GetParam().packed);
  for (const Bytearray& form : forms) {
    Bytearray buffer = form;
    // A complete packed int, 9, follows the value. A decoder that read one element too many would
    // succeed on it, and only the returned position would show the mistake.
    buffer.insert(buffer.end(), {'!', 'i', 0, 0, 0, 9});
    const auto [next, value] = Packer::unpack(buffer, 0);
    EXPECT_EQ(next, static_cast<int>(form.size())) << testing::PrintToString(form);
    EXPECT_EQ(value.type(), GetParam().value.type());
    // The decoded value is compared by packing it again, as std::any has no equality. For a count
    // of FFFFFFFF this also shows that the empty list is written back with a count of 0.
    EXPECT_EQ(Packer::pack(value), GetParam().packed);
  }
}

// The label becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, Container, testing::ValuesIn(containerRows()),
                         [](const testing::TestParamInfo<ContainerRow>& row) {
                           return row.param.label;
                         });

TEST(ContainerDecoding, FrameSizeMessageGivesThreeInts) {
  const Bytearray packed = Packer::pack(List{std::any(480), std::any(640), std::any(3)});
  // Two bytes of list code, six for the count and six for each of three ints: 2 + 6 + 18 = 26.
  ASSERT_EQ(packed.size(), 26U);
  const auto [next, value] = Packer::unpack(packed, 0);
  EXPECT_EQ(next, 26);
  const List& list = value.value<List>();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(std::any_cast<int>(list[0]), 480);
  EXPECT_EQ(std::any_cast<int>(list[1]), 640);
  EXPECT_EQ(std::any_cast<int>(list[2]), 3);
}

// std::any_cast throws unless the type matches exactly, so reading the first element as long
// proves that !l did not come back as an int, though both take four bytes on the wire.
TEST(ContainerDecoding, ElementsKeepTheTypesOfTheirCodes) {
  const Bytearray packed = wire(
      "![ !i 00000004 !l 00000001 !s !i 00000001 's ![ !i 00000001 !i 00000007 "
      "!{ !i 00000001 !s !i 00000001 'k !d 3FF0000000000000");
  // The List is held by value because the tuple that unpack returns is gone at the end of this
  // statement.
  const List list = std::get<1>(Packer::unpack(packed, 0)).value<List>();
  ASSERT_EQ(list.size(), 4U);
  EXPECT_EQ(std::any_cast<long>(list[0]), 1L);
  EXPECT_EQ(std::any_cast<const Str&>(list[1]), "s");
  EXPECT_EQ(std::any_cast<int>(std::any_cast<const List&>(list[2]).at(0)), 7);
  EXPECT_EQ(std::any_cast<double>(std::any_cast<const Dict&>(list[3]).at("k")), 1.0);
}

TEST(ContainerDecoding, StrKeepsZeroBytesAndCountsThem) {
  const Str decoded = std::get<1>(Packer::unpack(wire("!s !i 00000003 610062"), 0)).value<Str>();
  EXPECT_EQ(decoded, Str("a\0b", 3));
}

TEST(ContainerDecoding, DictKeepsTheFirstOfRepeatedKeys) {
  const Bytearray packed =
      wire("!{ !i 00000002 !s !i 00000001 'k !i 00000001 !s !i 00000001 'k !i 00000002 'tail");
  const auto [next, value] = Packer::unpack(packed, 0);
  // The four bytes of 'tail belong to no entry. Ending just before them, at 38 of 42, shows that
  // the second entry was read through although its value is dropped.
  EXPECT_EQ(next, static_cast<int>(packed.size()) - 4);
  const Dict& dict = value.value<Dict>();
  ASSERT_EQ(dict.size(), 1U);
  EXPECT_EQ(std::any_cast<int>(dict.at("k")), 1);
}

TEST(ContainerDecoding, DictAcceptsEntriesInAnyOrder) {
  const Bytearray packed =
      wire("!{ !i 00000002 !s !i 00000001 'b !i 00000001 !s !i 00000001 'a !i 00000002");
  const Dict dict = std::get<1>(Packer::unpack(packed, 0)).value<Dict>();
  EXPECT_EQ(std::any_cast<int>(dict.at("a")), 2);
  EXPECT_EQ(std::any_cast<int>(dict.at("b")), 1);
  // Packing sorts the entries again, so the result differs from the input: "a" with 2 now comes
  // before "b" with 1.
  EXPECT_EQ(Packer::pack(dict),
            wire("!{ !i 00000002 !s !i 00000001 'a !i 00000002 !s !i 00000001 'b !i 00000001"));
}

TEST(ContainerEncoding, ElementWithoutCodecFailsTheWholeValue) {
  Dict dict{{"b", std::any(1)}};
  // This stores a const char*, not a Str, and that type has no codec.
  dict["a"] = "x";
  EXPECT_THROW(Packer::pack(dict), NoEncoderForType);
  EXPECT_THROW(Packer::pack(List{std::any(1), std::any(std::vector<int>{})}), NoEncoderForType);
  // An empty std::any has no type to look a codec up by, and is refused like an unknown one.
  EXPECT_THROW(Packer::pack(List{std::any()}), NoEncoderForType);

  Bytearray out = wire("'head");
  // The long double without a codec sits three containers down, after a Str that can be encoded,
  // so the failure comes when part of the value could already have been written.
  const List nested{std::any(Str("s")), std::any(List{std::any(Dict{{"k", std::any(1.0L)}})})};
  EXPECT_THROW(Packer::packInto(out, nested), NoEncoderForType);
  // A failed packInto leaves the buffer as it was: neither the list's prefix nor the "s" stays
  // behind the head.
  EXPECT_EQ(out, wire("'head"));
}

TEST(ContainerEncoding, PrefixHoldsSizesUpToInt32Max) {
  Bytearray out;
  packLengthPrefix(out, 2147483647U, "count");
  EXPECT_EQ(out, wire("!i 7FFFFFFF"));
  // One more than the int32 maximum has the bit pattern 80000000, which a decoder would read as a
  // negative count and so as an empty container. It is refused before anything is appended.
  EXPECT_THROW(packLengthPrefix(out, 2147483648U, "count"), FormatError);
  EXPECT_EQ(out, wire("!i 7FFFFFFF"));
}

TEST(ContainerEncoding, LargeStrAndListRoundTrip) {
  Str big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    // As 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats, so the
    // text holds zero bytes and high bytes throughout.
    big[i] = static_cast<char>(i * 7);
  }
  const Bytearray packedStr = Packer::pack(big);
  // Eight bytes precede the text: two of code and six of length prefix.
  ASSERT_EQ(packedStr.size(), 8 + big.size());
  EXPECT_EQ(std::get<1>(Packer::unpack(packedStr, 0)).value<Str>(), big);

  List many;
  for (int i = 0; i < 1000; ++i) {
    many.emplace_back(i * 1000);
  }
  const Bytearray packedList = Packer::pack(many);
  // 8 + 6 * 1000 = 6008 bytes, each int taking its code and four bytes.
  ASSERT_EQ(packedList.size(), 8U + 6U * many.size());
  EXPECT_EQ(repack(packedList), packedList);
}

}  // namespace
}  // namespace encoding
