/*
 * Checks how ArgumentParser turns command-line words into values, with and without the checks from
 * OptionChecks. A test declares options on a fresh parser, passes the words through parse and
 * reads each result by its long name, with an any_cast to the type that was stored. Rejected
 * values and the help option end the process, so those cases run as death tests, which compare a
 * child process's exit status and stderr. The checked tables, the help tests and the
 * unlisted-option test share the options of declareChecked.
 */
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "options/ArgumentParser.hpp"
#include "options/OptionChecks.hpp"

namespace {

using command_line::parse;

// A number option without a check: the scanner's value is converted as atoi
// converts it.
struct ConvertedRow {
  std::string text;
  int value;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the row type. Without it a failing row would be printed as raw bytes.
void PrintTo(const ConvertedRow& row, std::ostream* os) {
  *os << testing::PrintToString(row.text);
}

class ConvertsUncheckedNumbers : public testing::TestWithParam<ConvertedRow> {};

TEST_P(ConvertsUncheckedNumbers, AsAtoiDoesWithoutItsUndefinedBehaviour) {
  ArgumentParser parser;
  // The default, 1, is none of the expected values in the table, so a row cannot pass because its
  // value was ignored.
  parser.add_argument<int>('n', "number", 1, "store", true, "");
  EXPECT_EQ(std::any_cast<int>(parse(parser, {"-n", GetParam().text}).at("number")),
            GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Table, ConvertsUncheckedNumbers,
                         testing::Values(ConvertedRow{"999", 999},   // a number
                                         ConvertedRow{"abc", 0},     // not a number
                                         ConvertedRow{"12abc", 12},  // leading number
                                         ConvertedRow{"-7", -7}));   // no range check

TEST(ArgumentParser, StoresTrueForAFlagAndKeepsTheDefaultWhenAbsent) {
  ArgumentParser parser;
  parser.add_argument<int>('v', "verbose", 0, "store_true", false, "");
  parser.add_argument<int>('p', "port", 12345, "store", true, "");
  const ParsedArgs absent = parse(parser, {"-p", "1"});
  // The flag has an int default, so its absent value is an int, while the present flag below is
  // stored as a bool. An any_cast to the other type would throw std::bad_any_cast.
  EXPECT_EQ(std::any_cast<int>(absent.at("verbose")), 0);

  ArgumentParser again;
  again.add_argument<int>('v', "verbose", 0, "store_true", false, "");
  const ParsedArgs present = parse(again, {"-v"});
  EXPECT_TRUE(std::any_cast<bool>(present.at("verbose")));
}

TEST(ArgumentParser, ShortNameSharedByTwoOptionsSelectsTheFirstLongNamesSelectTheirOwn) {
  // The defaults 1 and 2 differ, so each form shows both which option took the value and that the
  // other kept its own default. With "-p 10" port becomes 10 and peer stays 2; with "--peer 20"
  // port stays 1 and peer becomes 20.
  const auto declare = [](ArgumentParser& parser) {
    parser.add_argument<int>('p', "port", 1, "store", true, "");
    parser.add_argument<int>('p', "peer", 2, "store", true, "");
  };
  ArgumentParser byShort;
  declare(byShort);
  const ParsedArgs shortForm = parse(byShort, {"-p", "10"});
  EXPECT_EQ(std::any_cast<int>(shortForm.at("port")), 10);
  EXPECT_EQ(std::any_cast<int>(shortForm.at("peer")), 2);

  ArgumentParser byLong;
  declare(byLong);
  const ParsedArgs longForm = parse(byLong, {"--peer", "20"});
  EXPECT_EQ(std::any_cast<int>(longForm.at("port")), 1);
  EXPECT_EQ(std::any_cast<int>(longForm.at("peer")), 20);
}

// A parser with a port checked as the programs check it, and long-only
// options of each kind.
void declareChecked(ArgumentParser& parser) {
  parser.add_argument<int>('p', "port", 12345, "store", true, "the port (default: 12345)", "N");
  // The check is attached by long name, after the option has been declared. The short form is held
  // to it too, as the "-p 0" row below shows.
  checkWholeNumber(parser, "port", kLowestPort, kHighestPort);
  // A short name of 0 makes the option long-only.
  parser.add_argument<std::string>(0, "server", "127.0.0.1", "store", false, "the address", "ADDR");
  checkIPv4Address(parser, "server");
  parser.add_argument<bool>(0, "headless", false, "store_true", false, "no window");
  parser.add_argument<bool>('h', "help", false, "store_true", false, "print this text and exit");
}

struct CheckedRow {
  std::vector<std::string> words;
  int port;
  std::string server;
  bool headless;
};

void PrintTo(const CheckedRow& row, std::ostream* os) {
  *os << testing::PrintToString(row.words);
}

class AcceptsCheckedOptions : public testing::TestWithParam<CheckedRow> {};

TEST_P(AcceptsCheckedOptions, AndLongOnlyOnes) {
  const CheckedRow& row = GetParam();
  ArgumentParser parser;
  declareChecked(parser);
  // Both flags have bool defaults here, so the same any_cast<bool> reads them whether or not they
  // were given.
  const ParsedArgs args = parse(parser, row.words);
  EXPECT_EQ(std::any_cast<int>(args.at("port")), row.port);
  EXPECT_EQ(std::any_cast<std::string>(args.at("server")), row.server);
  EXPECT_EQ(std::any_cast<bool>(args.at("headless")), row.headless);
  EXPECT_FALSE(std::any_cast<bool>(args.at("help")));
}

// The row without words shows that no option is required: port falls back to 12345 although its
// fifth argument is true. The ports 1 and 65535 are the two ends of the accepted range, and both
// "--port=N" and "-p N" are covered.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptsCheckedOptions,
    testing::Values(CheckedRow{{}, 12345, "127.0.0.1", false},
                    CheckedRow{{"-p", "1"}, 1, "127.0.0.1", false},
                    CheckedRow{{"--port=65535"}, 65535, "127.0.0.1", false},
                    CheckedRow{{"--headless", "-p", "80"}, 80, "127.0.0.1", true},
                    CheckedRow{{"--server", "10.1.2.3", "--headless"}, 12345, "10.1.2.3", true}));

struct CheckFailRow {
  std::vector<std::string> words;
  std::string stderrPattern;
};

void PrintTo(const CheckFailRow& row, std::ostream* os) {
  *os << testing::PrintToString(row.words);
}

class RejectsCheckedValues : public testing::TestWithParam<CheckFailRow> {};

TEST_P(RejectsCheckedValues, WithOneLineNamingTheOption) {
  const CheckFailRow& row = GetParam();
  ArgumentParser parser;
  declareChecked(parser);
  // EXPECT_EXIT runs the parse in a child process, so the exit with status 1 does not end the test
  // program. The pattern is searched for in the child's stderr; only its own ^ and $ tie it to the
  // start and end.
  EXPECT_EXIT(parse(parser, row.words), testing::ExitedWithCode(1), row.stderrPattern);
}

// The closing $ demands that nothing follows the message, so a value is reported once and no
// further text comes after it.
const std::string kPortRange = ": expected a whole number from 1 to 65535\n$";

// Unlike the unchecked table, where "12abc" gives 12, a checked value must be a number as a whole.
// 0 and 65536 lie just outside the range, the twenty-digit number exceeds 64 bits, and " 80" has a
// leading space that atoi would skip. The value "-1" follows -p as a separate word and is still
// taken as its value, not as an option.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectsCheckedValues,
    testing::Values(
        CheckFailRow{{"-p", "abc"}, "^invalid value 'abc' for option --port" + kPortRange},
        CheckFailRow{{"-p", "0"}, "^invalid value '0' for option --port" + kPortRange},
        CheckFailRow{{"-p", "-1"}, "^invalid value '-1' for option --port" + kPortRange},
        CheckFailRow{{"-p", "65536"}, "^invalid value '65536' for option --port" + kPortRange},
        CheckFailRow{{"-p", "12abc"}, "^invalid value '12abc' for option --port" + kPortRange},
        CheckFailRow{{"-p", ""}, "^invalid value '' for option --port" + kPortRange},
        CheckFailRow{{"-p", "99999999999999999999"}, "for option --port" + kPortRange},
        CheckFailRow{{"-p", " 80"}, "for option --port" + kPortRange},
        CheckFailRow{{"--server=localhost"}, "^invalid value 'localhost' for option --server: "},
        CheckFailRow{{"--server", "1.2.3.256"}, "for option --server: "},
        // The help flag does not save a command line with a rejected value.
        CheckFailRow{{"-h", "-p", "0"}, "for option --port"},
        CheckFailRow{{"--headless=yes"}, "doesn't allow an argument\nunrecognized option \\?\n$"}));

TEST(ArgumentParser, PrintsTheUsageTextAndExitsWithStatusZeroOnHelp) {
  // The last list places the help option after a valid port and before a stray word; neither
  // changes the outcome.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-p", "80", "--help", "word"}}) {
    ArgumentParser parser;
    declareChecked(parser);
    // Were parse to return, the child would exit with 2 and not match the expected 0. The pattern
    // "^$" requires an empty stderr.
    EXPECT_EXIT(
        {
          parse(parser, words);
          std::exit(2);
        },
        testing::ExitedWithCode(0), "^$")
        << testing::PrintToString(words);
  }
}

TEST(ArgumentParser, UsageTextListsEveryOptionWithItsValueAndWrapsItsHelp) {
  ArgumentParser parser;
  declareChecked(parser);
  // The first two runs with their space take 61 columns, and the third would make it 92, so the
  // text breaks before the third. The space at the break is dropped, and the next line starts at
  // kHelpIndent, under the other help texts.
  parser.add_argument<int>(
      0, "fps", 0, "store", false,
      std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c'), "N");
  const std::string text = parser.help_text("server");
  EXPECT_EQ(text,
            "usage: server [OPTION]...\n"
            "  -p, --port N            the port (default: 12345)\n"
            "      --server ADDR       the address\n"
            "      --headless          no window\n"
            "  -h, --help              print this text and exit\n"
            "      --fps N             " +
                std::string(30, 'a') + " " + std::string(30, 'b') + "\n" +
                std::string(ArgumentParser::kHelpIndent, ' ') + std::string(30, 'c') + "\n");
}

TEST(ArgumentParser, TakesAnUnlistedOptionButLeavesItOutOfTheUsageText) {
  ArgumentParser parser;
  declareChecked(parser);
  parser.add_argument<int>(0, "test-wait-ms", 3000, "store", false, "a wait for tests", "N");
  checkWholeNumber(parser, "test-wait-ms", 1, 60000);
  // unlist only hides the option from help_text: the value 20 is still parsed below, and the range
  // check still applies.
  parser.unlist("test-wait-ms");
  EXPECT_EQ(parser.help_text("server").find("test-wait-ms"), std::string::npos);
  EXPECT_NE(parser.help_text("server").find("--headless"), std::string::npos);
  EXPECT_EQ(std::any_cast<int>(parse(parser, {"--test-wait-ms", "20"}).at("test-wait-ms")), 20);
  // The same option on a second parser, now with 0, one below its lowest value of 1.
  ArgumentParser checked;
  declareChecked(checked);
  checked.add_argument<int>(0, "test-wait-ms", 3000, "store", false, "", "N");
  checkWholeNumber(checked, "test-wait-ms", 1, 60000);
  checked.unlist("test-wait-ms");
  EXPECT_EXIT(parse(checked, {"--test-wait-ms=0"}), testing::ExitedWithCode(1),
              "^invalid value '0' for option --test-wait-ms");
}

}  // namespace
