// The compact and hex renderings of a Bytearray on an output stream.
#include <gtest/gtest.h>

#include <iomanip>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "wire.hpp"

namespace encoding {
namespace {

using test::wire;

// Bytes count up from 0x41, the letter A, so a misplaced or dropped byte shows in both the hex and
// the text column. Sixteen bytes end at 0x50 (P) and twenty at 0x54 (T), all printable.
Bytearray countingBytes(int count) {
  Bytearray bytes;
  for (int i = 0; i < count; ++i) {
    bytes.push_back(static_cast<unsigned char>(0x41 + i));
  }
  return bytes;
}

// A fresh stream has std::dec set, which selects the bracketed form; setting std::hex on the
// stream selects the line dump instead.
std::string compact(const Bytearray& bytes) {
  std::ostringstream os;
  os << bytes;
  return os.str();
}

TEST(CompactForm, ShowsPrintableBytesAndDotsInBrackets) {
  EXPECT_EQ(compact({}), "[]");
  EXPECT_EQ(compact(wire("!i 00000005")), "[!i....]");
  // The bytes sit on both sides of each limit: 1F is a dot, 20 a real space, 7E the tilde, 7F a
  // dot again. The newline 0A is also a dot, so the form stays on one line.
  EXPECT_EQ(compact(wire("00 1F 20 7E 7F 80 FF 0A")), "[.. ~....]");
}

TEST(CompactForm, PrintsExactlyTheAsciiRangeFromSpaceToTilde) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int byte = 0; byte < 256; ++byte) {
    // Spelling out the range keeps the expectation independent of the locale, which std::isprint
    // would consult.
    const bool printable = byte >= 0x20 && byte <= 0x7E;
    const std::string expected =
        std::string("[") + (printable ? static_cast<char>(byte) : '.') + "]";
    EXPECT_EQ(compact({static_cast<unsigned char>(byte)}), expected) << byte;
  }
}

TEST(CompactForm, IgnoresOtherBaseFlags) {
  std::ostringstream os;
  os << std::oct << wire("'ab") << std::dec << wire("'c");
  EXPECT_EQ(os.str(), "[ab][c]");
}

struct DumpRow {
  std::string label;
  Bytearray bytes;
  // Bytes per line, not a minimum field width as for ordinary output; zero and negative values
  // fall back to 16.
  std::streamsize width;
  bool uppercase;
  std::string expected;
};

// Each byte takes three columns, two digits and a space, and a short last line is filled up so
// that its text column stays aligned. Six bytes at width 4 leave two on the second line, so two
// missing bytes add 2 * 3 spaces before the bar.
std::vector<DumpRow> dumpRows() {
  return {
      {"SixBytesByFour", wire("!i 00000005"), 4, false,
       "21 69 00 00  | !i..\n"
       "00 05 " +
           std::string(2 * 3, ' ') + " | ..\n"},
      {"WidthOne", wire("!? 0A"), 1, false, "21  | !\n3f  | ?\n0a  | .\n"},
      {"ExactMultipleOfFour", countingBytes(8), 4, false,
       "41 42 43 44  | ABCD\n45 46 47 48  | EFGH\n"},
      {"SixteenBytes", countingBytes(16), 16, false,
       "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  | ABCDEFGHIJKLMNOP\n"},
      {"SixteenWithShortLastLine", countingBytes(18), 16, false,
       "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  | ABCDEFGHIJKLMNOP\n"
       "51 52 " +
           std::string(14 * 3, ' ') + " | QR\n"},
      {"FewerBytesThanWidth", wire("20 FF"), 4, false,
       "20 ff " + std::string(2 * 3, ' ') + " |  .\n"},
      {"Uppercase", wire("AB CD EF"), 2, true, "AB CD  | ..\nEF     | .\n"},
      {"WidthZeroUsesSixteen", countingBytes(20), 0, false,
       "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  | ABCDEFGHIJKLMNOP\n"
       "51 52 53 54 " +
           std::string(12 * 3, ' ') + " | QRST\n"},
      {"NegativeWidthUsesSixteen", countingBytes(16), -5, false,
       "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  | ABCDEFGHIJKLMNOP\n"},
  };
}

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const DumpRow& row, std::ostream* os) {
  *os << row.label;
}

class HexDump : public testing::TestWithParam<DumpRow> {};

TEST_P(HexDump, WritesLinesOfWidthBytes) {
  const DumpRow& row = GetParam();
  std::ostringstream viaOperator;
  if (row.uppercase) {
    viaOperator << std::uppercase;
  }
  // std::setw takes an int, hence the cast; width() below takes the streamsize as it is.
  viaOperator << std::hex << std::setw(static_cast<int>(row.width)) << row.bytes;
  EXPECT_EQ(viaOperator.str(), row.expected);

  // The direct call gets no std::hex: prettyPrintArray writes hex digits whatever the base flag,
  // but still follows std::uppercase.
  std::ostringstream direct;
  if (row.uppercase) {
    direct << std::uppercase;
  }
  direct.width(row.width);
  prettyPrintArray(direct, row.bytes);
  EXPECT_EQ(direct.str(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, HexDump, testing::ValuesIn(dumpRows()),
                         [](const testing::TestParamInfo<DumpRow>& row) {
                           // The label becomes part of the test name, so it must be unique among
                           // the rows and hold only letters, digits and underscores.
                           return row.param.label;
                         });

TEST(HexDumpState, RestoresWidthFillAndFlags) {
  std::ostringstream os;
  // std::left and std::showbase differ from the defaults, so a dump that reset the flags instead
  // of restoring them would fail the comparison.
  os << std::left << std::showbase << std::setfill(' ') << std::hex;
  const std::ios::fmtflags before = os.flags();
  os << std::setw(16) << countingBytes(3);
  // Standard inserters reset the width to 0 after one use; the dump leaves it at 16.
  EXPECT_EQ(os.width(), 16);
  EXPECT_EQ(os.fill(), ' ');
  EXPECT_EQ(os.flags(), before);
}

TEST(HexDumpState, SecondArrayUsesTheSameWidth) {
  std::ostringstream os;
  // The width is set once and serves both arrays: three bytes give two lines, then the two bytes
  // of the next array start a line of their own.
  os << std::hex << std::setw(2) << wire("'abc") << wire("'de");
  EXPECT_EQ(os.str(), "61 62  | ab\n63     | c\n64 65  | de\n");
}

TEST(HexDumpState, EmptyArrayWritesNothingAndKeepsTheState) {
  std::ostringstream os;
  // If either empty dump wrote a padded field, asterisks would appear in the output.
  os << std::setfill('*') << std::setw(7);
  prettyPrintArray(os, {});
  os << std::hex << Bytearray{};
  EXPECT_EQ(os.str(), "");
  EXPECT_EQ(os.width(), 7);
  EXPECT_EQ(os.fill(), '*');
}

TEST(HexDumpState, LaterOutputKeepsTheCallersFill) {
  std::ostringstream os;
  os << std::setfill('-') << std::hex << std::setw(1) << wire("01");
  // The dump pads its digits with zeros, yet the caller's dash must be back in place here: 5 in a
  // field of three gives two dashes.
  os << std::dec << std::setw(3) << 5;
  EXPECT_EQ(os.str(), "01  | .\n--5");
}

}  // namespace
}  // namespace encoding
