// Malformed packed bytes and values too deep to handle: each is rejected with
// the module's exception, never by reading outside the buffer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <any>
#include <climits>
#include <cstdint>
#include <cstdlib>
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

using test::nestedBytes;
using test::wire;

enum class Rejection { Format, NoCodec };

struct MalformedRow {
  std::string label;
  Bytearray bytes;
  int index;
  Rejection rejection;
  // The byte position that a FormatError names, where the row pins it.
  std::optional<int> position;
  // Makes the bytes when the test runs, for rows too large to build in every
  // test process; bytes is then empty.
  Bytearray (*makeBytes)() = nullptr;
};

std::vector<MalformedRow> malformedRows() {
  using R = Rejection;
  return {
      {"Empty", {}, 0, R::Format, 0},
      {"OneByte", wire("21"), 0, R::Format, 0},
      {"NegativeIndex", wire("!i 00000005"), -1, R::Format, -1},
      {"MostNegativeIndex", wire("!i 00000005"), INT_MIN, R::Format, INT_MIN},
      {"IndexAtEnd", wire("!i 00000005"), 6, R::Format, 6},
      {"IndexPastEnd", wire("!i 00000005"), 100, R::Format, 100},
      {"IndexNearIntMax", wire("!i 00000005"), INT_MAX, R::Format, INT_MAX},
      {"UnknownCode", wire("!x 00"), 0, R::NoCodec, std::nullopt},
      {"LowerCaseImageCode", wire("'jp 00000000"), 0, R::NoCodec, std::nullopt},
      {"ImageCodeWithoutImageCodec", wire("'JP !i 00000000"), 0, R::NoCodec, std::nullopt},
      {"IntShortOfBytes", wire("!i 000000"), 0, R::Format, 2},
      {"DoubleShortOfBytes", wire("!d 3FF00000000000"), 0, R::Format, 2},
      {"BoolWithoutPayload", wire("!?"), 0, R::Format, 2},
      {"StrLengthPastEnd", wire("!s !i 00000005 'abc"), 0, R::Format, 8},
      {"StrLengthIntMax", wire("!s !i 7FFFFFFF 'abc"), 0, R::Format, 8},
      {"StrNegativeLength", wire("!s !i FFFFFFFF 'abc"), 0, R::Format, 2},
      {"StrLengthAsUnsigned", wire("!s !I 00000003 'abc"), 0, R::Format, 2},
      {"StrLengthAsLong", wire("!s !l 00000003 'abc"), 0, R::Format, 2},
      {"StrLengthAsStr", wire("!s !s !i 00000000"), 0, R::Format, 2},
      {"StrLengthUnknownCode", wire("!s !x 00000003 'abc"), 0, R::NoCodec, std::nullopt},
      {"StrLengthUnknownCodeCut", wire("!s !x"), 0, R::NoCodec, std::nullopt},
      {"ListCountUnknownCode", wire("![ !x 00000001 !i 00000001"), 0, R::NoCodec, std::nullopt},
      {"DictCountUnknownCode", wire("!{ 'ii 00000000"), 0, R::NoCodec, std::nullopt},
      {"DictKeyUnknownCode", wire("!{ !i 00000001 !S !i 00000000 !i 00000001"), 0, R::NoCodec,
       std::nullopt},
      {"NestedListCountUnknownCode", wire("![ !i 00000001 ![ !j 00000000"), 0, R::NoCodec,
       std::nullopt},
      {"StrLengthCut", wire("!s !i 0000"), 0, R::Format, 2},
      {"ListCountPastEnd", wire("![ !i 00000002 !i 00000001"), 0, R::Format, 14},
      {"ListCountIntMax", wire("![ !i 7FFFFFFF !i 00000001"), 0, R::Format, 8},
      {"ListCountAsShort", wire("![ !h 0001 !i 00000001"), 0, R::Format, 2},
      {"ListElementUnknownCode", wire("![ !i 00000001 !x 000000"), 0, R::NoCodec, std::nullopt},
      {"ListElementCut", wire("![ !i 00000001 !i 0000"), 0, R::Format, 10},
      {"DictCountIntMax", wire("!{ !i 7FFFFFFF !s !i 00000000 !i 00000001"), 0, R::Format, 8},
      {"DictKeyIsInt", wire("!{ !i 00000001 !i 00000001 !i 00000002"), 0, R::Format, 8},
      {"DictKeyIsList", wire("!{ !i 00000001 ![ !i 00000000 !i 00000002"), 0, R::Format, 8},
      {"DictValueMissing", wire("!{ !i 00000001 !s !i 00000002 'kk 00"), 0, R::Format, 18},
      {"DictSecondKeyNotStr",
       wire("!{ !i 00000002 !s !i 00000000 !? 01 !b 41 !s !i 00000000 !? 01"), 0, R::Format, 19},
      {"NestedStrNegativeLength", wire("![ !i 00000001 !s !i FFFFFFFF"), 0, R::Format, 10},
      {"BadValueAtOffset", wire("!i 00000001 !s !i 00000009 'abc"), 6, R::Format, 14},
      // The decode budget (kDecodeBudgetPerByte): rejected where the value
      // that would exceed it begins, before its memory is taken.
      {"ListCountBeyondValueBudget", {}, 0, R::Format, 2, test::listCountBeyondBudget},
      {"DictCountBeyondValueBudget", {}, 0, R::Format, 2, test::dictCountBeyondBudget},
      {"FourMillionEmptyListsBeyondValueBudget",
       {},
       0,
       R::Format,
       std::nullopt,
       [] { return test::packedListOf(4000000, List{}); }},
      {"EmptyDictsBeyondValueBudget",
       {},
       0,
       R::Format,
       std::nullopt,
       [] { return test::packedListOf(500000, Dict{}); }},
      {"EmptyStrsBeyondValueBudget",
       {},
       0,
       R::Format,
       std::nullopt,
       [] { return test::packedListOf(500000, Str{}); }},
  };
}

void PrintTo(const MalformedRow& row, std::ostream* os) {
  *os << row.label;
}

class Malformed : public testing::TestWithParam<MalformedRow> {};

TEST_P(Malformed, IsRejected) {
  const MalformedRow& row = GetParam();
  const Bytearray bytes = row.makeBytes != nullptr ? row.makeBytes() : row.bytes;
  if (row.rejection == Rejection::NoCodec) {
    EXPECT_THROW(Packer::unpack(bytes, row.index), NoEncoderForType);
    return;
  }
  try {
    Packer::unpack(bytes, row.index);
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& error) {
    const std::string where = "at byte " + std::to_string(row.position.value_or(0)) + " ";
    EXPECT_TRUE(!row.position || std::string(error.what()).find(where) != std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, Malformed, testing::ValuesIn(malformedRows()),
                         [](const testing::TestParamInfo<MalformedRow>& row) {
                           return row.param.label;
                         });

// Valid packed values; every proper prefix of each is truncated input.
std::vector<Bytearray> validMessages() {
  return {
      Packer::pack(List{std::any(480), std::any(640), std::any(3)}),
      Packer::pack(Dict{{"b", std::any(1)}, {"a", std::any(Str("x"))}}),
      Packer::pack(List{std::any(List{std::any(7)}), std::any(Dict{}), std::any(Str("abc"))}),
      Packer::pack(Dict{{"k", std::any(List{std::any(1.5), std::any(std::byte{9})})}}),
      Packer::pack(1.0),
      Packer::pack(-1LL),
  };
}

TEST(Truncated, EveryProperPrefixIsRejected) {
  for (const Bytearray& message : validMessages()) {
    for (std::size_t cut = 0; cut < message.size(); ++cut) {
      const Bytearray prefix(message.begin(), message.begin() + static_cast<long>(cut));
      EXPECT_THROW(Packer::unpack(prefix, 0), FormatError) << "cut at " << cut;
    }
  }
}

TEST(Truncated, PrefixAtAnOffsetIsRejected) {
  for (const Bytearray& message : validMessages()) {
    Bytearray buffer = Packer::pack(Str("lead"));
    const int start = static_cast<int>(buffer.size());
    buffer.insert(buffer.end(), message.begin(), message.end() - 1);
    EXPECT_THROW(Packer::unpack(buffer, start), FormatError);
    EXPECT_EQ(std::get<0>(Packer::unpack(buffer, 0)), start);
  }
}

// The limit counts nested pack and unpack calls: one per container, and below
// the innermost container the calls for its contents. A List holding an int
// needs one more level (the int); a Dict needs two (its key Str, and the
// key's length prefix), its int value being at the key's level.
struct NestingRow {
  std::string label;
  bool dicts;
  int levelsBelowInnermost;
};

void PrintTo(const NestingRow& row, std::ostream* os) {
  *os << row.label;
}

Generic nestedValue(int containers, bool dicts) {
  std::any value = 7;
  for (int i = 0; i < containers; ++i) {
    if (dicts) {
      Dict dict;
      dict.emplace("", std::move(value));
      value = std::move(dict);
    } else {
      List list;
      list.push_back(std::move(value));
      value = std::move(list);
    }
  }
  return value;
}

class Nesting : public testing::TestWithParam<NestingRow> {
 protected:
  // The most containers that still fit in the limit, and one more.
  const int deepest = kMaxNestingDepth - GetParam().levelsBelowInnermost;
  const int tooDeep = deepest + 1;
  const bool dicts = GetParam().dicts;
};

TEST_P(Nesting, DecodesUpToTheLimit) {
  const Bytearray bytes = nestedBytes(deepest, dicts);
  const auto [next, value] = Packer::unpack(bytes, 0);
  EXPECT_EQ(next, static_cast<int>(bytes.size()));
  EXPECT_EQ(Packer::pack(value), bytes);
}

TEST_P(Nesting, DecodingRejectsDeeperValues) {
  EXPECT_THROW(Packer::unpack(nestedBytes(tooDeep, dicts), 0), FormatError);
  EXPECT_THROW(Packer::unpack(nestedBytes(200000, dicts), 0), FormatError);
}

TEST_P(Nesting, EncodesUpToTheLimit) {
  EXPECT_EQ(Packer::pack(nestedValue(deepest, dicts)), nestedBytes(deepest, dicts));
}

TEST_P(Nesting, EncodingRejectsDeeperValues) {
  const Generic value = nestedValue(tooDeep, dicts);
  Bytearray out = wire("'head");
  EXPECT_THROW(Packer::packInto(out, value), FormatError);
  EXPECT_EQ(out, wire("'head"));
  EXPECT_THROW(Packer::pack(value), FormatError);
}

TEST_P(Nesting, RejectionLeavesTheLimitIntact) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THROW(Packer::unpack(nestedBytes(tooDeep, dicts), 0), FormatError);
    EXPECT_THROW(Packer::pack(nestedValue(tooDeep, dicts)), FormatError);
  }
  EXPECT_NO_THROW(Packer::unpack(nestedBytes(deepest, dicts), 0));
  EXPECT_NO_THROW(Packer::pack(nestedValue(deepest, dicts)));
}

TEST_P(Nesting, LimitHoldsOnEveryThread) {
  std::thread other([&] {
    EXPECT_NO_THROW(Packer::unpack(nestedBytes(deepest, dicts), 0));
    EXPECT_THROW(Packer::unpack(nestedBytes(tooDeep, dicts), 0), FormatError);
  });
  other.join();
}

INSTANTIATE_TEST_SUITE_P(Containers, Nesting,
                         testing::Values(NestingRow{"Lists", false, 1},
                                         NestingRow{"Dicts", true, 2}),
                         [](const testing::TestParamInfo<NestingRow>& row) {
                           return row.param.label;
                         });

// Nested Lists that each announce as many elements as the bytes after them
// could hold. Without a shared bound on what decoding reserves ahead, this
// MiB would claim gigabytes before the first element is found malformed.
Bytearray nestedGreedyLists(int depth, std::size_t size) {
  Bytearray bytes;
  for (int level = 0; level < depth; ++level) {
    const std::size_t left = size - bytes.size() - 8;
    const auto count = static_cast<uint32_t>(left / 2);
    const unsigned char header[] = {'!',
                                    '[',
                                    '!',
                                    'i',
                                    static_cast<unsigned char>(count >> 24),
                                    static_cast<unsigned char>(count >> 16),
                                    static_cast<unsigned char>(count >> 8),
                                    static_cast<unsigned char>(count)};
    bytes.insert(bytes.end(), header, header + sizeof header);
  }
  bytes.resize(size, 0);
  return bytes;
}

// Unpacks bytes in a process limited to limit bytes of address space; exits
// 0 when the bytes are rejected as malformed, 1 otherwise (out of memory
// included).
[[noreturn]] void unpackWithinAddressSpace(const Bytearray& bytes, std::size_t limit) {
  const rlimit addressSpace{limit, limit};
  setrlimit(RLIMIT_AS, &addressSpace);
  try {
    Packer::unpack(bytes, 0);
  } catch (const NoEncoderForType&) {
    std::exit(0);
  } catch (const FormatError&) {
    std::exit(0);
  } catch (...) {
  }
  std::exit(1);
}

// Sanitizers reserve far more address space than such a limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Large values of the shapes that applications send stay within the decode
// budget: the budget stops only values that decode to far more memory than
// they take on the wire.
TEST(DecodeBudget, LargeValuesOfCommonShapesDecode) {
  List ints;
  List texts;
  List triples;
  Dict dict;
  for (int i = 0; i < 1000000; ++i) {
    ints.emplace_back(i);
  }
  for (int i = 0; i < 200000; ++i) {
    texts.emplace_back(Str("fifteen chars  "));
    triples.emplace_back(List{std::any(i), std::any(1.5), std::any(true)});
  }
  for (int i = 0; i < 50000; ++i) {
    dict.emplace("key" + std::to_string(100000 + i), std::any(i));
  }
  for (const Generic& value : {Generic(ints), Generic(texts), Generic(triples), Generic(dict),
                               Generic(Str(16 << 20, 'x'))}) {
    const Bytearray packed = Packer::pack(value);
    EXPECT_EQ(test::repack(packed), packed) << packed.size() << " bytes";
  }
}

TEST(MalformedDeathTest, NestedCountsCannotClaimMemoryTogether) {
  if (kSanitized) {
    GTEST_SKIP() << "sanitizers reserve more address space than the limit this test sets";
  }
  const Bytearray bytes = nestedGreedyLists(1000, 1 << 20);
  EXPECT_EXIT(unpackWithinAddressSpace(bytes, std::size_t{512} << 20), testing::ExitedWithCode(0),
              "");
}

}  // namespace
}  // namespace encoding
