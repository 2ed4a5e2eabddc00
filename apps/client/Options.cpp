/*
 * Declares the viewer's command line and turns the parsed values into the types that the rest of
 * the viewer works with. addClientOptions has to run on the parser before it parses; the other
 * functions then read the resulting ParsedArgs by the same option names. Each any_cast must name
 * the type its option was declared with, as a mismatch throws std::bad_any_cast. For frame-timeout
 * and keep, a default outside the checked range marks an option that was not given.
 */
#include "Options.hpp"

#include <any>
#include <cstddef>
#include <exception>
#include <string>

#include "Client.hpp"
#include "options/OptionChecks.hpp"
#include "options/Version.hpp"

namespace {

// Shared by the declaration, the check and the reader of each option, which must agree on the
// name.
constexpr const char* kFrameSizeWaitOption = "test-frame-size-wait-ms";
constexpr const char* kReconnectPauseOption = "test-reconnect-pause-ms";
// The most a test may set either to: a minute.
constexpr long kLongestTestWait = 60000;
// The longest --connect-timeout and --frame-timeout: a day.
constexpr long kLongestTimeoutSeconds = 86400;
// The value of --frame-timeout when it is not given.
constexpr int kFrameTimeoutUnset = -1;

}  // namespace

void addClientOptions(ArgumentParser& parser) {
  parser.add_argument<std::string>('s', "server", kDefaultServer, "store", true,
                                   std::string("the server: a name (each of its addresses is "
                                               "tried in turn), an IPv4 or an IPv6 address "
                                               "(default: ") +
                                       kDefaultServer + ")",
                                   "ADDR");
  parser.add_argument<int>(
      'p', "port", kDefaultClientPort, "store", true,
      "the server's TCP port (default: " + std::to_string(kDefaultClientPort) + ")", "N");
  checkWholeNumber(parser, "port", kLowestPort, kHighestPort);
  // The pauses in this text are written out by hand: they are the 100 ms of ReconnectPauses and 20
  // times that, and have to be changed along with it.
  parser.add_argument<bool>(0, "reconnect", false, "store_true", false,
                            "when the connection is lost or refused, keep the window and try "
                            "again every 0.1 s to 2 s (default: end)");
  parser.add_argument<int>(0, "connect-timeout", kDefaultConnectTimeoutSeconds, "store", false,
                           "give up a connection attempt to an address after SECONDS (default: " +
                               std::to_string(kDefaultConnectTimeoutSeconds) + ")",
                           "SECONDS");
  checkWholeNumber(parser, "connect-timeout", 1, kLongestTimeoutSeconds);
  // The default of -1 lies below 1, the lowest value checked for, so frameTimeoutOption can tell a
  // missing option from a given one.
  parser.add_argument<int>(0, "frame-timeout", kFrameTimeoutUnset, "store", false,
                           "end the connection when no message arrived for SECONDS; with "
                           "--reconnect, try again (default: off; with --reconnect " +
                               std::to_string(kReconnectFrameTimeoutSeconds) + ")",
                           "SECONDS");
  checkWholeNumber(parser, "frame-timeout", 1, kLongestTimeoutSeconds);
  parser.add_argument<bool>(
      0, "headless", false, "store_true", false,
      "no window and no display needed; stop with SIGINT or SIGTERM (default: a window)");
  parser.add_argument<std::string>(0, "save", "", "store", false,
                                   "write each image received to DIR as frame-NNNNNN.jpg, its "
                                   "bytes as received (default: none)",
                                   "DIR");
  parser.add_argument<int>(0, "keep", 0, "store", false,
                           "with --save, keep only the newest N files (default: all)", "N");
  // From 1 on, because 0 is the default and means that all files are kept; saverFor also takes it
  // as not given.
  checkWholeNumber(parser, "keep", 1, kLargestCount);
  parser.add_argument<std::string>(0, "record", "", "store", false,
                                   "write what is received to FILE as a video without encoding it "
                                   "again (Motion JPEG in Matroska, .mkv), each frame at the time "
                                   "it arrived; with --reconnect the same file goes on "
                                   "(default: none)",
                                   "FILE");
  parser.add_version("framestream-client", kFramestreamVersion);
  parser.add_argument<bool>('h', "help", false, "store_true", false, "print this text and exit");

  // The default is the constant that Client itself falls back on, 3000 ms, cast because the option
  // is an int.
  parser.add_argument<int>(0, kFrameSizeWaitOption, static_cast<int>(kFrameSizeWait.count()),
                           "store", false, "", "N");
  checkWholeNumber(parser, kFrameSizeWaitOption, 1, kLongestTestWait);
  parser.unlist(kFrameSizeWaitOption);
  parser.add_argument<int>(0, kReconnectPauseOption,
                           static_cast<int>(ReconnectPauses{}.first.count()), "store", false, "",
                           "N");
  checkWholeNumber(parser, kReconnectPauseOption, 1, kLongestTestWait);
  parser.unlist(kReconnectPauseOption);
}

std::chrono::milliseconds frameSizeWaitOption(const ParsedArgs& args) {
  return std::chrono::milliseconds(std::any_cast<int>(args.at(kFrameSizeWaitOption)));
}

// The option counts whole seconds; the conversion to milliseconds is implicit and exact, 5
// becoming 5000.
std::chrono::milliseconds connectTimeoutOption(const ParsedArgs& args) {
  return std::chrono::seconds(std::any_cast<int>(args.at("connect-timeout")));
}

// A given value wins, so 30 gives 30000 ms with or without --reconnect. Otherwise --reconnect
// gives 10000 ms, and its absence zero.
std::chrono::milliseconds frameTimeoutOption(const ParsedArgs& args) {
  const int given = std::any_cast<int>(args.at("frame-timeout"));
  if (given != kFrameTimeoutUnset) {
    return std::chrono::seconds(given);
  }
  return std::chrono::seconds(
      std::any_cast<bool>(args.at("reconnect")) ? kReconnectFrameTimeoutSeconds : 0);
}

// Sets longest as well, so the struct's own default for it is not used: a first pause of 50 ms
// gives a longest of 1000 ms, which keeps the ratio under test settings.
ReconnectPauses reconnectPausesOption(const ParsedArgs& args) {
  const std::chrono::milliseconds first(std::any_cast<int>(args.at(kReconnectPauseOption)));
  return {first, first * ReconnectPauses::kGrowth};
}

std::optional<FrameSaver> saverFor(const ParsedArgs& args) {
  const auto folder = std::any_cast<std::string>(args.at("save"));
  const auto keep = std::any_cast<int>(args.at("keep"));
  if (folder.empty()) {
    // --keep has nothing to act on without a folder, so a value given alone is refused rather than
    // ignored.
    if (keep != 0) {
      ArgumentParser::reject("keep", std::to_string(keep), "it needs --save");
    }
    return std::nullopt;
  }
  try {
    return FrameSaver(folder, static_cast<std::size_t>(keep));
  } catch (const std::exception& error) {
    // Nothing is returned after this call, so the function relies on reject not coming back.
    ArgumentParser::reject("save", folder, error.what());
  }
}
