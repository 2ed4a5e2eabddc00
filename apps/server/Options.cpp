#include "Options.hpp"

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
  parser.add_argument<std::string>(0, "http-bind", "127.0.0.1", "store", false,
                                   "the address the HTTP side listens on (default: 127.0.0.1)",
                                   "ADDRESS");
  checkIPv4Address(parser, "http-bind");
  addNatsOptions(parser);
  parser.add_argument<bool>('h', "help", false, "store_true", false, "print this text and exit");
}

std::unique_ptr<FrameSource> openSourceOption(const std::string& text, int fps, cv::Mat& first) {
  try {
    std::unique_ptr<FrameSource> source = openSource(text, fps);
    first = source->next();
    return source;
  } catch (const SourceError& error) {
    ArgumentParser::reject("source", text, error.what());
  }
}
