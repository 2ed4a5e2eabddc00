#include "Options.hpp"

#include <string>
#include <vector>

#include "NatsOptions.hpp"
#include "options/OptionChecks.hpp"

void addServerOptions(ArgumentParser& parser) {
  parser.add_argument<std::string>('i', "interface", "", "store", true,
                                   "network device to bind the listening socket to (default: none)",
                                   "NAME");
  parser.add_argument<int>(
      'p', "port", kDefaultServerPort, "store", true,
      "TCP port to listen on (default: " + std::to_string(kDefaultServerPort) + ")", "N");
  checkWholeNumber(parser, "port", kLowestPort, kHighestPort);
  parser.add_argument<std::string>(
      0, "source", kColoursSource, "store", false,
      "what to stream: colours (the default: a new colour every 500 turns of the window loop), "
      "a video file, camera:N or a camera's device path, an image file, a folder of images, or "
      "the stream NAME of a NATS cluster, nats://HOST:PORT[,...]/NAME (tls:// too)",
      "SOURCE");
  parser.add_argument<int>(0, "fps", 0, "store", false,
                           "the most frames to send per second (default: the source's own rate; "
                           "images 1, colours without a window 2)",
                           "N");
  checkWholeNumber(parser, "fps", 1, kHighestFps);
  parser.add_argument<int>(
      0, "quality", kDefaultQuality, "store", false,
      "JPEG quality from 1 to 100 (default: " + std::to_string(kDefaultQuality) + ")", "Q");
  checkWholeNumber(parser, "quality", 1, 100);
  parser.add_argument<bool>(0, "baseline", false, "store_true", false,
                            "baseline JPEG, several times faster to encode (default: progressive)");
  parser.add_argument<bool>(
      0, "headless", false, "store_true", false,
      "no window and no display needed; stop with SIGINT or SIGTERM (default: a window)");
  parser.add_argument<int>(0, "http", kHttpOff, "store", false,
                           "also serve the stream, a page and the state over HTTP on this port "
                           "(0: a free one; the address is printed) (default: off)",
                           "PORT");
  checkWholeNumber(parser, "http", 0, kHighestPort);
  parser.add_argument<std::string>(0, "http-bind", "", "store", false,
                                   "with --http, the address the HTTP side listens on (default: " +
                                       std::string(kHttpBindDefault) + ")",
                                   "ADDRESS");
  checkIPv4Address(parser, "http-bind");
  parser.add_argument<std::vector<std::string>>(
      0, "http-allow-host", {}, "append", false,
      "with --http on a loopback address, also answer requests for this host name; repeatable "
      "(default: loopback names and addresses only)",
      "NAME");
  parser.add_argument<int>(0, "max-viewers", 0, "store", false,
                           "the most TCP viewers at once; a further connection is closed at once "
                           "(default: what the descriptor limit leaves after a reserve for the "
                           "HTTP side, the source and the process)",
                           "N");
  checkWholeNumber(parser, "max-viewers", 1, kLargestCount);
  addNatsOptions(parser);
  parser.add_argument<bool>('h', "help", false, "store_true", false, "print this text and exit");
}

void checkOptionsNeeded(const ParsedArgs& args) {
  if (std::any_cast<int>(args.at("http")) != kHttpOff) {
    return;
  }
  const auto bind = std::any_cast<std::string>(args.at("http-bind"));
  const auto hosts = std::any_cast<std::vector<std::string>>(args.at("http-allow-host"));
  if (!bind.empty()) {
    ArgumentParser::reject("http-bind", bind, "it needs --http");
  }
  if (!hosts.empty()) {
    ArgumentParser::reject("http-allow-host", hosts.front(), "it needs --http");
  }
}

std::unique_ptr<FrameSource> openSourceOption(const std::string& text, int fps, cv::Mat& first) {
  try {
    std::unique_ptr<FrameSource> source = openSource(text, fps);
    first = source->next();
    return source;
  } catch (const std::exception& error) {
    ArgumentParser::reject("source", text, reasonOf(error));
  }
}
