#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "options/ArgumentParser.hpp"
#include "options/OptionChecks.hpp"

namespace {

// Parses words (after the program name) with a fresh scanner state.
ParsedArgs parse(ArgumentParser& parser, std::vector<std::string> words) {
  words.insert(words.begin(), "program");
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  optind = 0;  // getopt_long re-initialises on the next call
  return parser.parse_args(static_cast<int>(words.size()), argv.data());
}

// The server's options, declared as the server declares them.
ParsedArgs parseServerOptions(const std::vector<std::string>& words) {
  ArgumentParser parser;
  parser.add_argument<std::string>('i', "interface", "", "store", true, "");
  parser.add_argument<int>('p', "port", 12345, "store", true, "");
  return parse(parser, words);
}

struct ParsedRow {
  std::vector<std::string> words;
  std::string interface;
  int port;
};

void PrintTo(const ParsedRow& row, std::ostream* os) {
  *os << testing::PrintToString(row.words);
}

class ParsesOptions : public testing::TestWithParam<ParsedRow> {};

TEST_P(ParsesOptions, GivesEveryOptionItsTypedValue) {
  const ParsedRow& row = GetParam();
  const ParsedArgs args = parseServerOptions(row.words);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(args.at("interface")), row.interface);
  EXPECT_EQ(std::any_cast<int>(args.at("port")), row.port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParsesOptions,
    testing::Values(ParsedRow{{}, "", 12345},                         // defaults
                    ParsedRow{{"-p", "999"}, "", 999},                // short form
                    ParsedRow{{"--port", "999"}, "", 999},            // long form
                    ParsedRow{{"--port=999"}, "", 999},               // long form, one word
                    ParsedRow{{"-p999"}, "", 999},                    // short form, one word
                    ParsedRow{{"-p", "abc"}, "", 0},                  // not a number
                    ParsedRow{{"-p", "12abc"}, "", 12},               // leading number
                    ParsedRow{{"-p", "-7"}, "", -7},                  // no range check
                    ParsedRow{{"-p", "1", "--port", "2"}, "", 2},     // last one wins
                    ParsedRow{{"-i", "lo", "-p", "80"}, "lo", 80}));  // both options

struct FailingRow {
  std::vector<std::string> words;
  std::string stderrPattern;  // the scanner's diagnostic, then the parser's line
};

void PrintTo(const FailingRow& row, std::ostream* os) {
  *os << testing::PrintToString(row.words);
}

class RejectsOptions : public testing::TestWithParam<FailingRow> {};

TEST_P(RejectsOptions, WritesOneLineAndExitsWithStatusOne) {
  const FailingRow& row = GetParam();
  EXPECT_EXIT(parseServerOptions(row.words), testing::ExitedWithCode(1), row.stderrPattern);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectsOptions,
    testing::Values(
        FailingRow{{"-p"}, "requires an argument -- 'p'\nunrecognized option \\?\n$"},
        FailingRow{{"--port"}, "'--port' requires an argument\nunrecognized option \\?\n$"},
        FailingRow{{"-z"}, "invalid option -- 'z'\nunrecognized option \\?\n$"},
        FailingRow{{"--zoom=3"}, "unrecognized option '--zoom=3'\nunrecognized option \\?\n$"},
        FailingRow{{"-p", "1", "-z"}, "invalid option -- 'z'\nunrecognized option \\?\n$"},
        // Words that are no option nor an option's value, wherever they are.
        FailingRow{{"--interface=eth0", "extra"},
                   "^unexpected argument 'extra': every value "
                   "follows the option it is for\n$"},
        FailingRow{{"127.0.0.1"}, "^unexpected argument '127.0.0.1'"},
        FailingRow{{"word", "-p", "5", "more"}, "^unexpected argument 'word'"}));

TEST(ArgumentParser, PrintsTheNameAndVersionAndExitsWithStatusZeroOnVersion) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--version"}, {"-p", "80", "--version", "word"}}) {
    ArgumentParser parser;
    parser.add_argument<int>('p', "port", 12345, "store", true, "");
    parser.add_version("framestream-thing", "1.2.3");
    testing::internal::CaptureStdout();
    EXPECT_EXIT(
        {
          parse(parser, words);
          std::exit(2);
        },
        testing::ExitedWithCode(0), "^$")
        << testing::PrintToString(words);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "framestream-thing 1.2.3\n");
  }
  ArgumentParser parser;
  parser.add_version("framestream-thing", "1.2.3");
  EXPECT_NE(parser.help_text("thing").find("--version"), std::string::npos);
}

TEST(ArgumentParser, StoresTrueForAFlagAndKeepsTheDefaultWhenAbsent) {
  ArgumentParser parser;
  parser.add_argument<int>('v', "verbose", 0, "store_true", false, "");
  parser.add_argument<int>('p', "port", 12345, "store", true, "");
  const ParsedArgs absent = parse(parser, {"-p", "1"});
  EXPECT_EQ(std::any_cast<int>(absent.at("verbose")), 0);

  ArgumentParser again;
  again.add_argument<int>('v', "verbose", 0, "store_true", false, "");
  const ParsedArgs present = parse(again, {"-v"});
  EXPECT_TRUE(std::any_cast<bool>(present.at("verbose")));
}

TEST(ArgumentParser, ShortNameSharedByTwoOptionsSelectsTheFirstLongNamesSelectTheirOwn) {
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
  checkWholeNumber(parser, "port", kLowestPort, kHighestPort);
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
  const ParsedArgs args = parse(parser, row.words);
  EXPECT_EQ(std::any_cast<int>(args.at("port")), row.port);
  EXPECT_EQ(std::any_cast<std::string>(args.at("server")), row.server);
  EXPECT_EQ(std::any_cast<bool>(args.at("headless")), row.headless);
  EXPECT_FALSE(std::any_cast<bool>(args.at("help")));
}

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
  EXPECT_EXIT(parse(parser, row.words), testing::ExitedWithCode(1), row.stderrPattern);
}

const std::string kPortRange = ": expected a whole number from 1 to 65535\n$";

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
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-p", "80", "--help", "word"}}) {
    ArgumentParser parser;
    declareChecked(parser);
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

}  // namespace
