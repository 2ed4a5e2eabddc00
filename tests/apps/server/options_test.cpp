// The server's own option table, as its main parses it.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "Options.hpp"
#include "command_line.hpp"

namespace {

ParsedArgs parseServerOptions(const std::vector<std::string>& words) {
  ArgumentParser parser;
  addServerOptions(parser);
  return command_line::parse(parser, words);
}

struct ParsedRow {
  std::vector<std::string> words;
  std::string interface;
  int port;
};

void PrintTo(const ParsedRow& row, std::ostream* os) {
  *os << testing::PrintToString(row.words);
}

class ParsesServerOptions : public testing::TestWithParam<ParsedRow> {};

TEST_P(ParsesServerOptions, GivesTheInterfaceAndPortTheirTypedValues) {
  const ParsedRow& row = GetParam();
  const ParsedArgs args = parseServerOptions(row.words);
  EXPECT_EQ(std::any_cast<std::string>(args.at("interface")), row.interface);
  EXPECT_EQ(std::any_cast<int>(args.at("port")), row.port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParsesServerOptions,
    testing::Values(ParsedRow{{}, "", 12345},                       // defaults
                    ParsedRow{{"-p", "999"}, "", 999},              // short form
                    ParsedRow{{"--port", "999"}, "", 999},          // long form
                    ParsedRow{{"--port=999"}, "", 999},             // long form, one word
                    ParsedRow{{"-p999"}, "", 999},                  // short form, one word
                    ParsedRow{{"-p", "1", "--port", "2"}, "", 2},   // last one wins
                    ParsedRow{{"-i", "lo", "-p", "80"}, "lo", 80},  // both options
                    ParsedRow{{"--interface=eth0", "extra"}, "eth0", 12345},  // words ignored
                    ParsedRow{{"word", "-p", "5", "more"}, "", 5}));          // options after words

TEST(ServerOptions, HaveTheDefaultsThatMainReads) {
  const ParsedArgs args = parseServerOptions({});
  EXPECT_EQ(std::any_cast<std::string>(args.at("source")), kColoursSource);
  EXPECT_EQ(std::any_cast<int>(args.at("fps")), 0);
  EXPECT_EQ(std::any_cast<int>(args.at("quality")), 90);
  EXPECT_FALSE(std::any_cast<bool>(args.at("baseline")));
  EXPECT_FALSE(std::any_cast<bool>(args.at("headless")));
  EXPECT_EQ(std::any_cast<int>(args.at("http")), kHttpOff);
  EXPECT_EQ(std::any_cast<std::string>(args.at("http-bind")), "");  // kHttpBindDefault
  EXPECT_TRUE(std::any_cast<std::vector<std::string>>(args.at("http-allow-host")).empty());
  EXPECT_EQ(std::any_cast<int>(args.at("max-viewers")), 0);  // viewerCapacity
  EXPECT_FALSE(std::any_cast<bool>(args.at("help")));
}

struct FailingRow {
  std::vector<std::string> words;
  std::string stderrPattern;  // the scanner's diagnostic, then the parser's line
};

void PrintTo(const FailingRow& row, std::ostream* os) {
  *os << testing::PrintToString(row.words);
}

class RejectsServerOptions : public testing::TestWithParam<FailingRow> {};

TEST_P(RejectsServerOptions, WritesOneLineAndExitsWithStatusOne) {
  const FailingRow& row = GetParam();
  EXPECT_EXIT(parseServerOptions(row.words), testing::ExitedWithCode(1), row.stderrPattern);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectsServerOptions,
    testing::Values(
        FailingRow{{"-p"}, "requires an argument -- 'p'\nunrecognized option \\?\n$"},
        FailingRow{{"--port"}, "'--port' requires an argument\nunrecognized option \\?\n$"},
        FailingRow{{"-z"}, "invalid option -- 'z'\nunrecognized option \\?\n$"},
        FailingRow{{"--zoom=3"}, "unrecognized option '--zoom=3'\nunrecognized option \\?\n$"},
        FailingRow{{"-p", "1", "-z"}, "invalid option -- 'z'\nunrecognized option \\?\n$"},
        FailingRow{{"-p", "abc"}, "^invalid value 'abc' for option --port: "},
        FailingRow{{"--fps", "1001"}, "^invalid value '1001' for option --fps: "},
        FailingRow{{"--quality=0"}, "^invalid value '0' for option --quality: "},
        FailingRow{{"--http", "65536"}, "^invalid value '65536' for option --http: "},
        FailingRow{{"--http-bind", "localhost"},
                   "^invalid value 'localhost' for option "
                   "--http-bind: "},
        // Servers for tests have no options of their own.
        FailingRow{{"--test-frame-size-wait-ms", "5"}, "unrecognized option"}));

}  // namespace
