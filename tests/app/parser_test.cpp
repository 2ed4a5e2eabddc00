/*
 * Checks how ArgumentParser turns command-line words into typed values, and how it ends the
 * process on words it cannot take. Each case goes through parse, which builds an argv, resets the
 * global scanner state and returns the ParsedArgs that the tests read with any_cast. One table
 * compares the values of two options; the other expects an exit, so its parses run inside death
 * tests. The remaining tests declare parsers of their own, for a flag and for a short name that
 * two options share.
 */
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "ArgumentParser.hpp"

namespace {

// Parses words (after the program name) with a fresh scanner state.
ParsedArgs parse(ArgumentParser& parser, std::vector<std::string> words) {
  // The scanner starts at the second word, as argv[0] is the program's name.
  words.insert(words.begin(), "program");
  std::vector<char*> argv;
  for (std::string& word : words) {
    // These pointers go into the strings of words, so words must not grow or shrink after this
    // loop.
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // optind is global and outlives the parser: without the reset, a second parse in this process
  // would start where the last one stopped.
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

// GoogleTest finds this overload by the argument's type and uses it to name the row in a failure.
void PrintTo(const ParsedRow& row, std::ostream* os) {
  *os << testing::PrintToString(row.words);
}

class ParsesOptions : public testing::TestWithParam<ParsedRow> {};

TEST_P(ParsesOptions, GivesEveryOptionItsTypedValue) {
  const ParsedRow& row = GetParam();
  const ParsedArgs args = parseServerOptions(row.words);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(args.at("interface")), row.interface);
  // any_cast throws unless the stored type is exactly int, so this checks the type along with the
  // value.
  EXPECT_EQ(std::any_cast<int>(args.at("port")), row.port);
}

// The argument of -p is the next word even when it starts with a dash, so -7 is a value and not an
// option. Text is read up to its first non-digit: 12abc gives 12, abc gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsesOptions,
    testing::Values(ParsedRow{{}, "", 12345},                       // defaults
                    ParsedRow{{"-p", "999"}, "", 999},              // short form
                    ParsedRow{{"--port", "999"}, "", 999},          // long form
                    ParsedRow{{"--port=999"}, "", 999},             // long form, one word
                    ParsedRow{{"-p999"}, "", 999},                  // short form, one word
                    ParsedRow{{"-p", "abc"}, "", 0},                // not a number
                    ParsedRow{{"-p", "12abc"}, "", 12},             // leading number
                    ParsedRow{{"-p", "-7"}, "", -7},                // no range check
                    ParsedRow{{"-p", "1", "--port", "2"}, "", 2},   // last one wins
                    ParsedRow{{"-i", "lo", "-p", "80"}, "lo", 80},  // both options
                    ParsedRow{{"--interface=eth0", "extra"}, "eth0", 12345},  // words ignored
                    ParsedRow{{"word", "-p", "5", "more"}, "", 5}));          // options after words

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
  // The parse calls exit, so it runs in a child process. The pattern is a regular expression, in
  // which \\? stands for a literal question mark.
  EXPECT_EXIT(parseServerOptions(row.words), testing::ExitedWithCode(1), row.stderrPattern);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectsOptions,
    testing::Values(
        FailingRow{{"-p"}, "requires an argument -- 'p'\nunrecognized option \\?\n$"},
        FailingRow{{"--port"}, "'--port' requires an argument\nunrecognized option \\?\n$"},
        FailingRow{{"-z"}, "invalid option -- 'z'\nunrecognized option \\?\n$"},
        FailingRow{{"--zoom=3"}, "unrecognized option '--zoom=3'\nunrecognized option \\?\n$"},
        FailingRow{{"-p", "1", "-z"}, "invalid option -- 'z'\nunrecognized option \\?\n$"}));

TEST(ArgumentParser, StoresTrueForAFlagAndKeepsTheDefaultWhenAbsent) {
  ArgumentParser parser;
  parser.add_argument<int>('v', "verbose", 0, "store_true", false, "");
  parser.add_argument<int>('p', "port", 12345, "store", true, "");
  const ParsedArgs absent = parse(parser, {"-p", "1"});
  EXPECT_EQ(std::any_cast<int>(absent.at("verbose")), 0);

  ArgumentParser again;
  again.add_argument<int>('v', "verbose", 0, "store_true", false, "");
  const ParsedArgs present = parse(again, {"-v"});
  // A flag that was given holds a bool, while an absent one holds its default as the declared int,
  // so the two cases need different casts.
  EXPECT_TRUE(std::any_cast<bool>(present.at("verbose")));
}

TEST(ArgumentParser, ShortNameSharedByTwoOptionsSelectsTheFirstLongNamesSelectTheirOwn) {
  // Both parsers get the options in the same order, port before peer; that order decides which one
  // -p sets.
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

}  // namespace
