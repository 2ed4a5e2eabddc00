// The viewer's own option table, as its main parses it, with the options
// that let tests shorten its waits.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <string>
#include <vector>

#include "Client.hpp"
#include "Options.hpp"
#include "command_line.hpp"

namespace {

using std::chrono::milliseconds;

// Each call declares the options on a new parser, so no value carries over between tests.
ParsedArgs parseClientOptions(const std::vector<std::string>& words) {
  ArgumentParser parser;
  addClientOptions(parser);
  return command_line::parse(parser, words);
}

TEST(ClientOptions, HaveTheDefaultsThatMainReads) {
  const ParsedArgs args = parseClientOptions({});
  EXPECT_EQ(std::any_cast<std::string>(args.at("server")), "127.0.0.1");
  EXPECT_EQ(std::any_cast<int>(args.at("port")), 12345);
  EXPECT_FALSE(std::any_cast<bool>(args.at("reconnect")));
  EXPECT_FALSE(std::any_cast<bool>(args.at("headless")));
  EXPECT_EQ(std::any_cast<std::string>(args.at("save")), "");
  EXPECT_EQ(std::any_cast<int>(args.at("keep")), 0);
  EXPECT_EQ(frameSizeWaitOption(args), milliseconds(3000));
  // Compared with the constant as well as the literal, so a change to only one of the option's
  // default and kFrameSizeWait fails here.
  EXPECT_EQ(frameSizeWaitOption(args), kFrameSizeWait);
  const ReconnectPauses pauses = reconnectPausesOption(args);
  EXPECT_EQ(pauses.first, milliseconds(100));
  // The longest pause is 20 times the first: 20 x 100 ms is 2000 ms.
  EXPECT_EQ(pauses.longest, milliseconds(2000));
}

TEST(ClientOptions, LetTestsSetTheWaitsWithoutListingThem) {
  // Covers both ways to give a value, as a word of its own and after an equals sign.
  const ParsedArgs args = parseClientOptions(
      {"--test-frame-size-wait-ms", "250", "--test-reconnect-pause-ms=7", "-s", "10.0.0.1"});
  EXPECT_EQ(frameSizeWaitOption(args), milliseconds(250));
  const ReconnectPauses pauses = reconnectPausesOption(args);
  EXPECT_EQ(pauses.first, milliseconds(7));
  // Only the first pause can be set here; the longest follows from it, 20 x 7 ms being 140 ms.
  EXPECT_EQ(pauses.longest, milliseconds(140));
  EXPECT_EQ(std::any_cast<std::string>(args.at("server")), "10.0.0.1");

  ArgumentParser parser;
  addClientOptions(parser);
  const std::string usage = parser.help_text("client");
  // The test options parse like the others but must stay out of the help text, so the search for
  // their common prefix has to find nothing.
  EXPECT_EQ(usage.find("--test-"), std::string::npos) << usage;
  for (const char* listed :
       {"--server", "--port", "--reconnect", "--headless", "--save", "--keep", "--help"}) {
    EXPECT_NE(usage.find(listed), std::string::npos) << listed << " missing in\n" << usage;
  }
}

struct FailingRow {
  std::vector<std::string> words;
  std::string stderrPattern;
};

void PrintTo(const FailingRow& row, std::ostream* os) {
  *os << testing::PrintToString(row.words);
}

class RejectsClientOptions : public testing::TestWithParam<FailingRow> {};

TEST_P(RejectsClientOptions, WritesOneLineNamingTheOptionAndExitsWithStatusOne) {
  // A refused value exits the process, so the parse runs in a death test's child.
  EXPECT_EXIT(parseClientOptions(GetParam().words), testing::ExitedWithCode(1),
              GetParam().stderrPattern);
}

// The ^ demands that the parser's line comes first. The last pattern goes without it, because
// there the scanner writes its own diagnostic before the parser's line, beginning with the
// program's name. The value 60001 lies above the largest pause accepted, and 0 below the smallest
// wait.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectsClientOptions,
    testing::Values(
        FailingRow{{"-s", "localhost"}, "^invalid value 'localhost' for option --server: "},
        FailingRow{{"-p", "0"}, "^invalid value '0' for option --port: "},
        FailingRow{{"--keep", "0"}, "^invalid value '0' for option --keep: "},
        FailingRow{{"--test-frame-size-wait-ms", "0"},
                   "^invalid value '0' for option --test-frame-size-wait-ms: "},
        FailingRow{{"--test-reconnect-pause-ms", "60001"},
                   "^invalid value '60001' for option --test-reconnect-pause-ms: "},
        FailingRow{{"--test-reconnect-pause-ms"}, "requires an argument\nunrecognized option"}));

}  // namespace
