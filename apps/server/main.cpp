#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "CaptureThread.hpp"
#include "ColourSource.hpp"
#include "FrameOutlet.hpp"
#include "FrameSource.hpp"
#include "UrlSource.hpp"
#include "display/Window.hpp"
#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "http/HttpServer.hpp"
#include "imaging/PackImage.hpp"
#include "networking/Buffer.hpp"
#include "networking/TCPServer.hpp"
#include "options/ArgumentParser.hpp"
#include "options/OptionChecks.hpp"
#include "posix/StopRequests.hpp"
#include "recording/MjpegRecorder.hpp"

namespace {

using encoding::List;
using networking::Buffer;
using networking::ClientData;

constexpr int kChunkSize = 2048;
constexpr int kDefaultPort = 12345;
constexpr int kDefaultQuality = 90;
constexpr int kHighestFps = 1000;
constexpr int64_t kRepaintEvery = 500;
constexpr const char* kWindowTitle = "emitted frame";
constexpr int kHttpOff = -1;            // the value of --http when it is not given
constexpr int kEncodersForTheRate = 0;  // the value of --encoders when it is not given
constexpr int kMostEncoders = 64;
constexpr int kDefaultUrlTimeoutMs = 5000;
// The rate assumed for a source that states none (a camera, a stream by URL)
// when the encoders are counted.
constexpr double kAssumedRate = 30;

// Declares the server's options and parses the command line; ends the
// process on a rejected value or after the usage text.
ParsedArgs parseOptions(int argc, char** argv) {
  ArgumentParser parser;
  parser.add_argument<std::string>('i', "interface", "", "store", true,
                                   "network device to bind the listening socket to (default: none)",
                                   "NAME");
  parser.add_argument<int>('p', "port", kDefaultPort, "store", true,
                           "TCP port to listen on (default: " + std::to_string(kDefaultPort) + ")",
                           "N");
  checkWholeNumber(parser, "port", kLowestPort, kHighestPort);
  parser.add_argument<std::string>(
      0, "source", kColoursSource, "store", false,
      "what to stream: colours (the default: a new colour every 500 turns of the window loop), "
      "a video file, camera:N or a camera's device path, an image file or a folder of images, "
      "or a stream by URL (rtsp://, rtsps://, http://, https://)",
      "SOURCE");
  parser.add_argument<int>(0, "url-timeout", kDefaultUrlTimeoutMs, "store", false,
                           "how long a URL source may take to open or to deliver a frame before "
                           "it counts as gone, in ms (default: " +
                               std::to_string(kDefaultUrlTimeoutMs) + ")",
                           "MS");
  checkWholeNumber(parser, "url-timeout", 100, 600000);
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
  parser.add_argument<int>(0, "http", kHttpOff, "store", false,
                           "also serve the stream, a page and the state over HTTP on this port "
                           "(0: a free one; the address is printed) (default: off)",
                           "PORT");
  checkWholeNumber(parser, "http", 0, kHighestPort);
  parser.add_argument<std::string>(0, "http-bind", "127.0.0.1", "store", false,
                                   "the address the HTTP side listens on (default: 127.0.0.1)",
                                   "ADDRESS");
  checkIPv4Address(parser, "http-bind");
  parser.add_argument<bool>('h', "help", false, "store_true", false, "print this text and exit");
  return parser.parse_args(argc, argv);
}

}  // namespace

// The frame server: greets every viewer with the frame size message and
// sends it every image message that is published.
class Server : private networking::TCPServerAbstraction {
 public:
  // first: the first frame, whose rows, columns and channels the frame size
  // message announces.
  explicit Server(const cv::Mat& first)
      : TCPServerAbstraction(kChunkSize),
        size{first.rows, first.cols, first.channels()},
        sizeBuffer(encoding::Packer::pack(size)) {}

  bool clientIsConnecting(ClientData datas) {
    sendTo(std::get<0>(datas), sizeBuffer);
    return true;
  }

  // Viewers have nothing to say: their messages are discarded.
  void messageReceived(ClientData /*datas*/, Buffer /*buffer*/) {}

  void start(ParsedArgs args) {
    const auto interface = std::any_cast<std::string>(args["interface"]);
    const auto port = std::any_cast<int>(args["port"]);
    initialize(interface, port);
    passiveReceive([this](ClientData datas, Buffer buffer) { messageReceived(datas, buffer); });
    listenToClients([this](ClientData datas) { return clientIsConnecting(datas); });
  }

  // Serves the frames and the state over HTTP too, until stop. Throws
  // http::HttpError when the address cannot be listened on.
  void serveHttp(const http::HttpSettings& settings, http::StreamDescription stream,
                 http::FramePathSource paths) {
    _http = std::make_unique<http::HttpServer>(
        settings, std::move(stream), [this] { return viewerStats(); }, std::move(paths));
  }
  int httpPort() const { return _http->port(); }

  void stop() {
    _http.reset();
    finalize();
  }

  // Whether anyone is there to receive a frame: nothing is encoded
  // otherwise. The HTTP side, when there is one, keeps every newest frame for
  // its snapshot and its next streams.
  bool wanted() const { return clients() != 0 || _http != nullptr; }

  // The one way out for frames: hands the image message to every viewer.
  void send(const std::shared_ptr<const Buffer>& message) {
    if (_http != nullptr) {
      _http->publish(message);
    }
    broadcast(message);
  }

  List size;
  Buffer sizeBuffer;

 private:
  std::unique_ptr<http::HttpServer> _http;  // none without --http
};

namespace {

// The seeded colours in the window loop, until x is pressed or a stop is
// requested: a repaint on every 500th turn, turn 0 included, shown from the
// next turn on.
void serveColours(FrameOutlet& outlet, const cv::Mat& first, const DisplayConnection& display,
                  posix::StopRequests& stop) {
  LatestImageWindow window(kWindowTitle);
  ColourSource colours(0);
  cv::Mat frame = first;
  for (int64_t turn = 0; !stop.requested(); ++turn) {
    window.show(frame);
    if (turn % kRepaintEvery == 0) {
      frame = colours.next();
      outlet.publish({frame, nullptr, {}});
    }
    if (quitKeyPressed(display)) {
      return;
    }
  }
}

// Streams a live source from the capture thread, showing what it sends in
// the window unless display is null, until x is pressed, a stop is
// requested or the source ends; true when the source ended.
bool serveLive(FrameOutlet& outlet, std::unique_ptr<FrameSource> source, SourceFrame first, int fps,
               bool asReceived, const std::string& name, const DisplayConnection* display,
               posix::StopRequests& stop) {
  std::atomic<bool> ended(false);
  const CaptureThread capture(
      std::move(source), std::move(first), fps, asReceived,
      [&outlet](SourceFrame frame) { outlet.publish(std::move(frame)); },
      [&](const std::string& why) {
        std::cerr << "server: the source " << name << " ended: " << why << std::endl;
        ended = true;
        stop.request();
      });
  if (display == nullptr) {
    stop.awaited(std::chrono::milliseconds(-1));
    return ended;
  }
  LatestImageWindow window(kWindowTitle);
  while (!stop.requested()) {
    window.show(capture.latest());
    if (quitKeyPressed(*display)) {
      break;
    }
  }
  return ended;
}

// The source the options name, opened, and its first frame, as received
// with --passthrough; ends the process with a line naming the option when it
// does not open.
std::unique_ptr<FrameSource> openSourceOption(const ParsedArgs& args, SourceFrame& first) {
  const auto text = std::any_cast<std::string>(args.at("source"));
  const UrlTiming timing{std::chrono::milliseconds(std::any_cast<int>(args.at("url-timeout")))};
  try {
    std::unique_ptr<FrameSource> source =
        openSource(text, std::any_cast<int>(args.at("fps")), timing);
    first = std::any_cast<bool>(args.at("passthrough")) ? source->nextAsReceived()
                                                        : SourceFrame{source->next(), nullptr, {}};
    if (first.isJpeg()) {
      first.image = jpeg::decode(first.jpeg->data(), first.jpeg->size());
    }
    return source;
  } catch (const SourceError& error) {
    ArgumentParser::reject("source", redactedUrl(text), error.what());
  }
}

// The encoders that --encoders asks for, or enough for the source's rate:
// one for a source whose JPEG streams pass through, as they need none.
int encoderCount(const ParsedArgs& args, const FrameSource* source, const SourceFrame& firstFrame) {
  const auto asked = std::any_cast<int>(args.at("encoders"));
  if (asked != kEncodersForTheRate) {
    return asked;
  }
  if (firstFrame.isJpeg()) {
    return 1;
  }
  const cv::Mat& first = firstFrame.image;
  const auto fps = std::any_cast<int>(args.at("fps"));
  const double own = source != nullptr ? source->rate() : 0;
  const double rate = fps > 0 ? fps : own > 0 ? own : kAssumedRate;
  return FrameOutlet::encodersFor(rate, first);
}

// The recording that --record asks for; ends the process with a line naming
// the option when the file cannot be made.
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

// Adds the JPEG stream of an image message that went out to the recording;
// a recording that can no longer be written is said once and closed.
void record(recording::MjpegRecorder& recorder, const Buffer& message) {
  try {
    recorder.add(message.data() + encoding::kImageMessageHead,
                 static_cast<std::size_t>(message.length()) - encoding::kImageMessageHead,
                 recording::MjpegRecorder::Clock::now());
  } catch (const recording::RecordError& error) {
    std::cerr << "server: " << error.what() << "; the recording ends here" << std::endl;
    recorder.close();
  }
}

// Starts the HTTP side when --http asks for it, and prints its address;
// false, with one line on stderr, when it cannot listen.
bool startHttp(Server& server, const ParsedArgs& args, const std::string& sourceName,
               const cv::Mat& first, const FrameOutlet& outlet) {
  const auto port = std::any_cast<int>(args.at("http"));
  if (port == kHttpOff) {
    return true;
  }
  const auto address = std::any_cast<std::string>(args.at("http-bind"));
  try {
    server.serveHttp({address, port}, {sourceName, first.cols, first.rows},
                     [&outlet] { return outlet.paths(); });
  } catch (const http::HttpError& error) {
    std::cerr << "server: " << error.what() << std::endl;
    return false;
  }
  std::cout << "http://" << address << ":" << server.httpPort() << "/" << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  posix::StopRequests stop;  // first, before any thread
  const ParsedArgs args = parseOptions(argc, argv);
  hideUrlCredentials(argc, argv);
  const std::string sourceName = redactedUrl(std::any_cast<std::string>(args.at("source")));
  const auto fps = std::any_cast<int>(args.at("fps"));
  const bool headless = std::any_cast<bool>(args.at("headless"));
  encoding::jpegEncoding() = {std::any_cast<int>(args.at("quality")),
                              !std::any_cast<bool>(args.at("baseline"))};

  // The seeded colours at their first pace belong to the window loop; every
  // other source runs on the capture thread.
  const bool colourTurns = sourceName == kColoursSource && fps == 0 && !headless;
  SourceFrame firstFrame;
  std::unique_ptr<FrameSource> source;
  if (colourTurns) {
    firstFrame.image = cv::Mat::zeros(ColourSource::kRows, ColourSource::kColumns, CV_8UC3);
  } else {
    source = openSourceOption(args, firstFrame);
  }
  const cv::Mat first = firstFrame.image;
  std::optional<recording::MjpegRecorder> recorder = recorderFor(args);
  std::optional<DisplayConnection> display;
  if (!headless) {
    display.emplace();
    if (!displayAvailable(*display, "server", kWindowTitle)) {
      return 1;
    }
  }

  Server server(first);
  FrameOutlet outlet(
      first.size(), encoderCount(args, source.get(), firstFrame),
      [&server, &recorder] { return server.wanted() || recorder; },
      [&server, &recorder](const FrameOutlet::Message& message) {
        server.send(message);
        if (recorder) {
          record(*recorder, *message);
        }
      });
  std::cout << "pre start" << std::endl;
  server.start(args);
  std::cout << "port start" << std::endl;
  if (!startHttp(server, args, sourceName, first, outlet)) {
    server.stop();
    return 1;
  }
  bool sourceEnded = false;
  try {
    if (colourTurns) {
      serveColours(outlet, first, *display, stop);
    } else {
      sourceEnded = serveLive(outlet, std::move(source), std::move(firstFrame), fps,
                              std::any_cast<bool>(args.at("passthrough")), sourceName,
                              display ? &*display : nullptr, stop);
    }
  } catch (const std::exception& error) {
    server.stop();
    std::cerr << "server: " << error.what() << std::endl;
    return 1;
  }
  server.stop();
  return sourceEnded ? 1 : 0;
}
