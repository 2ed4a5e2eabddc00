// What both programs share: the usage text, the values they reject before
// anything starts, and a clean end on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "harness.hpp"

namespace {

using harness::ChildProcess;
using harness::countOf;
using harness::HeadlessServer;
using harness::kPromptly;
using harness::TemporaryFolder;

struct HelpRow {
  std::string program;
  std::string flag;
  std::vector<std::string> options;  // every one the usage text must list
};

void PrintTo(const HelpRow& row, std::ostream* os) {
  *os << row.program << " " << row.flag;
}

class Help : public testing::TestWithParam<HelpRow> {};

TEST_P(Help, ListsEveryOptionAndExitsWithStatusZero) {
  const HelpRow& row = GetParam();
  ChildProcess program({row.program, row.flag}, harness::environmentWithout("DISPLAY"));
  EXPECT_EQ(program.waitForExit(kPromptly), 0);
  const std::string text = program.standardOutput();
  EXPECT_EQ(text.rfind("usage: ", 0), 0u) << text;
  for (const std::string& option : row.options) {
    EXPECT_NE(text.find("--" + option), std::string::npos) << option << " missing in\n" << text;
  }
  EXPECT_NE(text.find("(default: 12345)"), std::string::npos) << text;
  EXPECT_EQ(text.find("--test-"), std::string::npos) << "an option for tests is listed\n" << text;
  EXPECT_EQ(program.standardError(), "");
}

const std::vector<std::string> kServerOptions{
    "interface", "port",      "source",          "fps",         "quality", "baseline", "headless",
    "http",      "http-bind", "http-allow-host", "max-viewers", "help"};
const std::vector<std::string> kViewerOptions{"server", "port", "reconnect", "headless",
                                              "save",   "keep", "help"};

INSTANTIATE_TEST_SUITE_P(Programs, Help,
                         testing::Values(HelpRow{FRAMESTREAM_SERVER, "-h", kServerOptions},
                                         HelpRow{FRAMESTREAM_SERVER, "--help", kServerOptions},
                                         HelpRow{FRAMESTREAM_CLIENT, "-h", kViewerOptions},
                                         HelpRow{FRAMESTREAM_CLIENT, "--help", kViewerOptions}));

// A command line that is refused before anything starts: one line on
// standard error that names the option (for the scanner's own cases, its
// diagnostic and the parser's line), nothing on standard output, status 1.
struct RejectRow {
  std::string name;
  std::string program;
  std::function<std::vector<std::string>(const TemporaryFolder&)> words;
  std::string named;  // what the first line names
  std::size_t lines;
};

void PrintTo(const RejectRow& row, std::ostream* os) {
  *os << row.name;
}

RejectRow serverRow(const std::string& name, std::vector<std::string> words,
                    const std::string& named, std::size_t lines = 1) {
  return {name, FRAMESTREAM_SERVER, [words](const TemporaryFolder&) { return words; }, named,
          lines};
}

RejectRow viewerRow(const std::string& name, std::vector<std::string> words,
                    const std::string& named, std::size_t lines = 1) {
  return {name, FRAMESTREAM_CLIENT, [words](const TemporaryFolder&) { return words; }, named,
          lines};
}

class Rejects : public testing::TestWithParam<RejectRow> {};

TEST_P(Rejects, WithOneLineNamingTheOptionAndStatusOne) {
  const RejectRow& row = GetParam();
  const TemporaryFolder folder;
  std::vector<std::string> argv = row.words(folder);
  argv.insert(argv.begin(), row.program);
  // With a display of none: a rejection comes before the display is looked for.
  ChildProcess program(argv, harness::environmentWithout("DISPLAY"));
  EXPECT_EQ(program.waitForExit(kPromptly), 1);
  EXPECT_EQ(program.standardOutput(), "");
  const std::string error = program.standardError();
  EXPECT_EQ(countOf(error, "\n"), row.lines) << error;
  EXPECT_NE(error.substr(0, error.find('\n')).find(row.named), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rejects,
    testing::Values(
        serverRow("PortNotANumber", {"-p", "abc"}, "--port"),
        serverRow("PortZero", {"-p", "0"}, "--port"),
        serverRow("PortNegative", {"-p", "-1"}, "--port"),
        serverRow("PortTooLarge", {"-p", "93536"}, "--port"),
        serverRow("PortWithTextAfter", {"--port=80x"}, "--port"),
        serverRow("QualityZero", {"--quality", "0"}, "--quality"),
        serverRow("QualityAbove100", {"--quality", "101"}, "--quality"),
        serverRow("FpsZero", {"--fps", "0"}, "--fps"),
        serverRow("FpsNegative", {"--fps=-5"}, "--fps"),
        serverRow("NoSuchSource", {"--source", "/nonexistent/video.avi"}, "--source"),
        serverRow("CameraThatDoesNotExist", {"--source", "camera:57"}, "--source"),
        serverRow("CameraDeviceThatDoesNotExist", {"--source", "/dev/video57"}, "--source"),
        serverRow("CameraNotANumber", {"--source", "camera:front"}, "--source"),
        RejectRow{"SourceNeitherVideoNorImage", FRAMESTREAM_SERVER,
                  [](const TemporaryFolder& folder) {
                    std::FILE* file = std::fopen((folder / "notes.txt").c_str(), "w");
                    std::fputs("not a video", file);
                    std::fclose(file);
                    return std::vector<std::string>{"--source", folder / "notes.txt"};
                  },
                  "--source", 1},
        RejectRow{"FolderWithoutImages", FRAMESTREAM_SERVER,
                  [](const TemporaryFolder& folder) {
                    return std::vector<std::string>{"--source", folder.path()};
                  },
                  "--source", 1},
        serverRow("MaxViewersZero", {"--max-viewers", "0"}, "--max-viewers"),
        serverRow("HttpBindWithoutHttp", {"--http-bind", "0.0.0.0"}, "--http-bind"),
        serverRow("HttpAllowHostWithoutHttp", {"--http-allow-host", "cam.local"},
                  "--http-allow-host"),
        serverRow("UnknownOption", {"--zoom"}, "zoom", 2),
        serverRow("MissingValue", {"--quality"}, "quality", 2),
        viewerRow("ViewerPortNotANumber", {"-p", "abc"}, "--port"),
        viewerRow("ViewerPortTooLarge", {"-p", "65536"}, "--port"),
        viewerRow("AddressIsAName", {"-s", "localhost"}, "--server"),
        viewerRow("AddressCutShort", {"-s", "10.0.0"}, "--server"),
        viewerRow("KeepZero", {"--save", "/tmp", "--keep", "0"}, "--keep"),
        viewerRow("KeepWithoutSave", {"--keep", "3"}, "--keep"),
        RejectRow{"SaveIntoAFile", FRAMESTREAM_CLIENT,
                  [](const TemporaryFolder& folder) {
                    std::FILE* file = std::fopen((folder / "file").c_str(), "w");
                    std::fclose(file);
                    return std::vector<std::string>{"--headless", "--save", folder / "file"};
                  },
                  "--save", 1},
        viewerRow("ViewerUnknownOption", {"-z"}, "z", 2)),
    [](const testing::TestParamInfo<RejectRow>& row) { return row.param.name; });

// A program that SIGINT or SIGTERM ends: it finalises its endpoint, writes
// the lines it writes on x, and exits with status 0.
struct SignalRow {
  std::string name;
  bool viewer;  // the viewer of a headless server, or the server itself
  std::vector<std::string> options;
  int signal;
  std::string output;
};

void PrintTo(const SignalRow& row, std::ostream* os) {
  *os << row.name;
}

class EndsOnSignal : public testing::TestWithParam<SignalRow> {
 protected:
  harness::VirtualDisplay display;
};

TEST_P(EndsOnSignal, CleanlyWithItsLinesAndStatusZero) {
  const SignalRow& row = GetParam();
  const loopback::PortReservation reservation;
  const std::string port = std::to_string(reservation.port());
  std::optional<HeadlessServer> server;
  std::vector<std::string> argv{row.viewer ? FRAMESTREAM_CLIENT : FRAMESTREAM_SERVER, "-p", port};
  argv.insert(argv.end(), row.options.begin(), row.options.end());
  if (row.viewer) {
    server.emplace(std::vector<std::string>{"--fps", "20"}, reservation.port());
    ASSERT_TRUE(server->started());
  }
  ChildProcess program(argv);
  const std::string ready = row.viewer ? "thread\n" : "port start\n";
  ASSERT_TRUE(program.waitForOutput(ready)) << program.standardError();
  kill(program.pid(), row.signal);
  EXPECT_EQ(program.waitForExit(kPromptly), 0) << program.standardError();
  EXPECT_EQ(program.standardOutput(), row.output);
  if (server) {
    EXPECT_TRUE(server->process().running());
  }
}

const std::string kViewerLines = "initialize\nreceive\nthread\nfinalize\n";

INSTANTIATE_TEST_SUITE_P(
    Table, EndsOnSignal,
    testing::Values(SignalRow{"ServerWithItsWindow", false, {}, SIGTERM, harness::kServerLines},
                    SignalRow{
                        "ServerHeadless", false, {"--headless"}, SIGTERM, harness::kServerLines},
                    SignalRow{"ServerOfLiveColoursInItsWindow",
                              false,
                              {"--fps", "30"},
                              SIGINT,
                              harness::kServerLines},
                    SignalRow{"ViewerWithItsWindow", true, {}, SIGINT, kViewerLines},
                    SignalRow{"ViewerHeadless", true, {"--headless"}, SIGTERM, kViewerLines}),
    [](const testing::TestParamInfo<SignalRow>& row) { return row.param.name; });

}  // namespace
