/*
 * Declares the server's command line and carries out the steps that need more than one option's
 * value. After parsing, checkOptionsNeeded finds options given without --http, openSourceOption
 * opens the source and reads its first frame, and encoderCount uses that source and frame to
 * choose the number of encoding threads. Several defaults lie outside the range their option is
 * checked against, so that later code can tell "not given" from a real value.
 */
#include "Options.hpp"

#include <any>
#include <chrono>
#include <string>
#include <vector>

#include "FrameOutlet.hpp"
#include "Logins.hpp"
#include "NatsOptions.hpp"
#include "UrlSource.hpp"
#include "options/OptionChecks.hpp"
#include "options/Version.hpp"

namespace {

// The rate assumed for a source that states none (a camera, a stream by URL)
// when the encoders are counted.
constexpr double kAssumedRate = 30;

}  // namespace

// The types given to add_argument are the ones the readers pass to std::any_cast, here, in
// Server::start and in the NATS options; change an option's type in both places, or the cast
// throws while the server starts.
void addServerOptions(ArgumentParser& parser) {
  parser.add_argument<std::string>('i', "interface", "", "store", true,
                                   "network device to bind the listening socket to (default: none)",
                                   "NAME");
  parser.add_argument<int>(
      'p', "port", kDefaultServerPort, "store", true,
      "TCP port to listen on (default: " + std::to_string(kDefaultServerPort) + ")", "N");
  checkWholeNumber(parser, "port", kLowestPort, kHighestPort);
  parser.add_argument<std::string>(0, "bind", "", "store", false,
                                   "the address the TCP port listens on: a name, an IPv4 or an "
                                   "IPv6 address (default: every interface, IPv4 and IPv6)",
                                   "ADDRESS");
  parser.add_argument<std::string>(
      0, "source", kColoursSource, "store", false,
      "what to stream: colours (the default: a new colour every 500 turns of the window loop), "
      "a video file, camera:N or a camera's device path, an image file, a folder of images, "
      "a stream by URL (rtsp://, rtsps://, http://, https://), or the stream NAME of a NATS "
      "cluster, nats://HOST:PORT[,...]/NAME (tls:// too)",
      "SOURCE");
  // The same time bounds opening and each read, and openSourceOption passes it on as the UrlTiming
  // of the source.
  parser.add_argument<int>(0, "url-timeout", kDefaultUrlTimeoutMs, "store", false,
                           "how long a URL source may take to open or to deliver a frame before "
                           "it counts as gone, in ms (default: " +
                               std::to_string(kDefaultUrlTimeoutMs) + ")",
                           "MS");
  checkWholeNumber(parser, "url-timeout", 100, 600000);
  // The default 0 is below the checked range and means that no rate was asked for; encoderCount
  // then falls back on the source's own rate.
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
  parser.add_argument<bool>(0, "passthrough", false, "store_true", false,
                            "send the JPEG frames of a source (Motion JPEG video or stream, .jpg "
                            "files) as received, without encoding them again; --quality and "
                            "--baseline apply only to the other frames (default: encode all)");
  // The default is 0, below the checked range of 1 to kMostEncoders, and makes encoderCount work
  // the number out.
  parser.add_argument<int>(0, "encoders", kEncodersForTheRate, "store", false,
                           "threads that encode frames at once (default: enough for the "
                           "source's rate, up to the processor count)",
                           "N");
  checkWholeNumber(parser, "encoders", 1, kMostEncoders);
  parser.add_argument<std::string>(0, "record", "", "store", false,
                                   "also write the frames sent to FILE, Motion JPEG in Matroska "
                                   "(.mkv), each at the time it was sent (default: none)",
                                   "FILE");
  parser.add_argument<bool>(
      0, "headless", false, "store_true", false,
      "no window and no display needed; stop with SIGINT or SIGTERM (default: a window)");
  // Off is -1 and not 0, because port 0 is a valid request for a free port.
  parser.add_argument<int>(0, "http", kHttpOff, "store", false,
                           "also serve the stream, a page and the state over HTTP on this port "
                           "(0: a free one; the address is printed) (default: off)",
                           "PORT");
  checkWholeNumber(parser, "http", 0, kHighestPort);
  parser.add_argument<std::string>(0, "http-bind", "", "store", false,
                                   "with --http, the address the HTTP side listens on: a name, an "
                                   "IPv4 or an IPv6 address (default: " +
                                       std::string(kHttpBindDefault) + ")",
                                   "ADDRESS");
  // The append action gathers repeated uses into one list; the empty list means that the option
  // was not given.
  parser.add_argument<std::vector<std::string>>(
      0, "http-allow-host", {}, "append", false,
      "with --http on a loopback address, also answer requests for this host name; repeatable "
      "(default: loopback names and addresses only)",
      "NAME");
  parser.add_argument<std::string>(0, "http-cert", "", "store", false,
                                   "serve HTTPS with this PEM certificate (chain); needs "
                                   "--http-key (default: plain HTTP)",
                                   "FILE");
  parser.add_argument<std::string>(0, "http-key", "", "store", false,
                                   "the PEM private key of --http-cert", "FILE");
  parser.add_argument<std::string>(0, "http-auth", "", "store", false,
                                   "ask for a login (basic authentication) on every HTTP request; "
                                   "FILE has user:hash lines, hashes from crypt(3) such as "
                                   "openssl passwd -6 makes (default: no login)",
                                   "FILE");
  // The default 0 makes Server::start take viewerCapacity, which depends on the descriptor limit
  // and on whether HTTP is served.
  parser.add_argument<int>(0, "max-viewers", 0, "store", false,
                           "the most TCP viewers at once; a further connection is closed at once "
                           "(default: what the descriptor limit leaves after a reserve for the "
                           "HTTP side, the source and the process)",
                           "N");
  checkWholeNumber(parser, "max-viewers", 1, kLargestCount);
  // Added to the same parser, so option names must stay distinct between the two functions.
  addNatsOptions(parser);
  parser.add_version("framestream-server", kFramestreamVersion);
  parser.add_argument<bool>('h', "help", false, "store_true", false, "print this text and exit");
}

void checkOptionsNeeded(const ParsedArgs& args) {
  // With --http given, port 0 included, nothing is left to check here.
  if (std::any_cast<int>(args.at("http")) != kHttpOff) {
    return;
  }
  const auto bind = std::any_cast<std::string>(args.at("http-bind"));
  const auto hosts = std::any_cast<std::vector<std::string>>(args.at("http-allow-host"));
  if (!bind.empty()) {
    ArgumentParser::reject("http-bind", bind, "it needs --http");
  }
  // Only the first host is named in the message; one is enough to show which option lacks its
  // partner.
  if (!hosts.empty()) {
    ArgumentParser::reject("http-allow-host", hosts.front(), "it needs --http");
  }
}

// Opening and the first read share one try block, so a source that opens but delivers no frame is
// rejected in the same way as one that does not open.
std::unique_ptr<FrameSource> openSourceOption(const ParsedArgs& args, SourceFrame& first) {
  const auto text = std::any_cast<std::string>(args.at("source"));
  // The timing is made for every kind of source and handed to openSource, whether or not the text
  // is a URL.
  const UrlTiming timing{std::chrono::milliseconds(std::any_cast<int>(args.at("url-timeout")))};
  try {
    std::unique_ptr<FrameSource> source =
        openSource(text, std::any_cast<int>(args.at("fps")), timing);
    // With --passthrough the frame may come as JPEG bytes; without it the source is asked for
    // pixels.
    first = source->nextFrame(std::any_cast<bool>(args.at("passthrough")));
    // Decoding gives first.image its pixels, from which a size can be taken, while first.jpeg
    // stays in place, so encoderCount still sees that the source passes JPEG through. A first
    // frame that cannot be decoded is reported as a failure of the source if the decoder throws.
    if (first.isJpeg()) {
      first.image = jpeg::decode(first.jpeg->data(), first.jpeg->size());
    }
    return source;
  } catch (const std::exception& error) {
    // The reason comes from the exception and the source text is redacted separately, as a URL may
    // carry a login.
    ArgumentParser::reject("source", redactedUrl(text), reasonOf(error));
  }
}

// An explicit --encoders wins over everything else. The first frame must already have been read by
// openSourceOption, since both its kind and its image decide the result.
int encoderCount(const ParsedArgs& args, const FrameSource* source, const SourceFrame& first) {
  const auto asked = std::any_cast<int>(args.at("encoders"));
  if (asked != kEncodersForTheRate) {
    return asked;
  }
  // Judged by the first frame alone; one thread remains for frames that do arrive as pixels later.
  if (first.isJpeg()) {
    return 1;
  }
  const auto fps = std::any_cast<int>(args.at("fps"));
  // The source may be null, which counts the same as a source that states no rate.
  const double own = source != nullptr ? source->rate() : 0;
  // The first positive rate wins, in the order --fps, the source's own, the assumed one: --fps 10
  // on a 25 fps video gives 10, no --fps gives 25, and a camera stating 0 gives 30.
  const double rate = fps > 0 ? fps : own > 0 ? own : kAssumedRate;
  // The image goes along because the work per frame depends on the picture as well as on the rate.
  return FrameOutlet::encodersFor(rate, first.image);
}
