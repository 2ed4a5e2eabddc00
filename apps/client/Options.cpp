#include "Options.hpp"

#include <any>
#include <cstddef>
#include <exception>
#include <string>

#include "Client.hpp"
#include "options/OptionChecks.hpp"

namespace {

constexpr const char* kFrameSizeWaitOption = "test-frame-size-wait-ms";
constexpr const char* kReconnectPauseOption = "test-reconnect-pause-ms";
// The most a test may set either to: a minute.
constexpr long kLongestTestWait = 60000;

}  // namespace

void addClientOptions(ArgumentParser& parser) {
  parser.add_argument<std::string>(
      's', "server", kDefaultServer, "store", true,
      std::string("the server's dotted IPv4 address (default: ") + kDefaultServer + ")", "ADDR");
  checkIPv4Address(parser, "server");
  parser.add_argument<int>(
      'p', "port", kDefaultClientPort, "store", true,
      "the server's TCP port (default: " + std::to_string(kDefaultClientPort) + ")", "N");
  checkWholeNumber(parser, "port", kLowestPort, kHighestPort);
  parser.add_argument<bool>(0, "reconnect", false, "store_true", false,
                            "when the connection is lost or refused, keep the window and try "
                            "again every 0.1 s to 2 s (default: end)");
  parser.add_argument<bool>(
      0, "headless", false, "store_true", false,
      "no window and no display needed; stop with SIGINT or SIGTERM (default: a window)");
  parser.add_argument<std::string>(0, "save", "", "store", false,
                                   "write each image received to DIR as frame-NNNNNN.jpg, its "
                                   "bytes as received (default: none)",
                                   "DIR");
  parser.add_argument<int>(0, "keep", 0, "store", false,
                           "with --save, keep only the newest N files (default: all)", "N");
  checkWholeNumber(parser, "keep", 1, kLargestCount);
  parser.add_argument<std::string>(0, "record", "", "store", false,
                                   "write what is received to FILE as a video without encoding it "
                                   "again (Motion JPEG in Matroska, .mkv), each frame at the time "
                                   "it arrived; with --reconnect the same file goes on "
                                   "(default: none)",
                                   "FILE");
  parser.add_argument<bool>('h', "help", false, "store_true", false, "print this text and exit");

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

ReconnectPauses reconnectPausesOption(const ParsedArgs& args) {
  const std::chrono::milliseconds first(std::any_cast<int>(args.at(kReconnectPauseOption)));
  return {first, first * ReconnectPauses::kGrowth};
}

std::optional<FrameSaver> saverFor(const ParsedArgs& args) {
  const auto folder = std::any_cast<std::string>(args.at("save"));
  const auto keep = std::any_cast<int>(args.at("keep"));
  if (folder.empty()) {
    if (keep != 0) {
      ArgumentParser::reject("keep", std::to_string(keep), "it needs --save");
    }
    return std::nullopt;
  }
  try {
    return FrameSaver(folder, static_cast<std::size_t>(keep));
  } catch (const std::exception& error) {
    ArgumentParser::reject("save", folder, error.what());
  }
}

std::optional<recording::MjpegRecorder> recorderFor(const ParsedArgs& args) {
  const auto path = std::any_cast<std::string>(args.at("record"));
  if (path.empty()) {
    return std::nullopt;
  }
  try {
    return std::optional<recording::MjpegRecorder>(std::in_place, path);
  } catch (const recording::RecordError& error) {
    ArgumentParser::reject("record", path, error.what());
  }
}
