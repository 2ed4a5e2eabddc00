#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "CaptureThread.hpp"
#include "ColourSource.hpp"
#include "EdgeSource.hpp"
#include "FrameSource.hpp"
#include "NatsOptions.hpp"
#include "NatsState.hpp"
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
#include "relay/OriginPublisher.hpp"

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
constexpr int kHttpOff = -1;  // the value of --http when it is not given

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
    const Buffer message = [this] {
      const std::lock_guard<std::mutex> lock(_sizeMutex);
      return sizeBuffer;
    }();
    sendTo(std::get<0>(datas), message);
    return true;
  }

  // Greets the viewers that connect from now on with a new frame size.
  void resize(const List& newSize) {
    Buffer message = encoding::Packer::pack(newSize);
    const std::lock_guard<std::mutex> lock(_sizeMutex);
    sizeBuffer = std::move(message);
  }

  // Publishes every frame to a NATS cluster too, until stop.
  void publishTo(const relay::ConnectionSettings& settings, const std::string& stream) {
    _origin = std::make_unique<relay::OriginPublisher>(
        settings, stream,
        [](const std::string& line) { std::cerr << "server: " << line << std::endl; });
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
  // nats: the NATS side's figures (an edge's), when the server has no
  // publisher of its own.
  void serveHttp(const http::HttpSettings& settings, http::StreamDescription stream,
                 http::NatsSource nats = {}) {
    if (_origin != nullptr) {
      nats = [this] { return std::optional(natsState(_origin->figures())); };
    }
    _http = std::make_unique<http::HttpServer>(
        settings, std::move(stream), [this] { return viewerStats(); }, std::move(nats));
  }
  int httpPort() const { return _http->port(); }

  void stop() {
    _origin.reset();
    _http.reset();
    finalize();
  }

  // The one way out for frames: packs the frame into an image message, once,
  // and hands it to every viewer. Nothing is encoded while no one is there
  // to receive it; the HTTP side, when there is one, keeps every newest frame
  // for its snapshot and its next streams.
  void publish(const cv::Mat& frame) {
    if (clients() == 0 && _http == nullptr && _origin == nullptr) {
      return;
    }
    const auto message = std::make_shared<const Buffer>(encoding::Packer::pack(frame));
    if (_origin != nullptr) {
      _origin->offer({frame.rows, frame.cols, frame.channels()}, message);
    }
    publishMessage(message);
  }

  // Hands an image message, packed already (an edge's, as received), to
  // every viewer.
  void publishMessage(const std::shared_ptr<const Buffer>& message) {
    if (_http != nullptr) {
      _http->publish(message);
    }
    broadcast(message);
  }

  List size;

 private:
  std::mutex _sizeMutex;  // guards sizeBuffer; held only to copy or swap
  Buffer sizeBuffer;
  std::unique_ptr<http::HttpServer> _http;          // none without --http
  std::unique_ptr<relay::OriginPublisher> _origin;  // none without --publish
};

namespace {

// The seeded colours in the window loop, until x is pressed or a stop is
// requested: a repaint on every 500th turn, turn 0 included, shown from the
// next turn on.
void serveColours(Server& server, const cv::Mat& first, const DisplayConnection& display,
                  posix::StopRequests& stop) {
  LatestImageWindow window(kWindowTitle);
  ColourSource colours(0);
  cv::Mat frame = first;
  for (int64_t turn = 0; !stop.requested(); ++turn) {
    window.show(frame);
    if (turn % kRepaintEvery == 0) {
      frame = colours.next();
      server.publish(frame);
    }
    if (quitKeyPressed(display)) {
      return;
    }
  }
}

// Streams a live source from the capture thread, showing what it sends in
// the window unless display is null, until x is pressed, a stop is
// requested or the source ends; true when the source ended.
bool serveLive(Server& server, std::unique_ptr<FrameSource> source, const cv::Mat& first, int fps,
               const std::string& name, const DisplayConnection* display,
               posix::StopRequests& stop) {
  std::atomic<bool> ended(false);
  const CaptureThread capture(
      std::move(source), first, fps, [&server](const cv::Mat& frame) { server.publish(frame); },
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

// The source the options name, opened, and its first frame; ends the
// process with a line naming the option when it does not open.
std::unique_ptr<FrameSource> openSourceOption(const std::string& text, int fps, cv::Mat& first) {
  try {
    std::unique_ptr<FrameSource> source = openSource(text, fps);
    first = source->next();
    return source;
  } catch (const SourceError& error) {
    ArgumentParser::reject("source", text, error.what());
  }
}

// Starts the HTTP side when --http asks for it, and prints its address;
// false, with one line on stderr, when it cannot listen.
bool startHttp(Server& server, const ParsedArgs& args, const std::string& sourceName,
               const cv::Mat& first, http::NatsSource nats = {}) {
  const auto port = std::any_cast<int>(args.at("http"));
  if (port == kHttpOff) {
    return true;
  }
  const auto address = std::any_cast<std::string>(args.at("http-bind"));
  try {
    server.serveHttp({address, port}, {sourceName, first.cols, first.rows}, std::move(nats));
  } catch (const http::HttpError& error) {
    std::cerr << "server: " << error.what() << std::endl;
    return false;
  }
  std::cout << "http://" << address << ":" << server.httpPort() << "/" << std::endl;
  return true;
}

// Prints a line of the NATS side on stderr.
void reportNats(const std::string& line) {
  std::cerr << "server: " << line << std::endl;
}

// An edge: serves the frames of a NATS stream to its own viewers, as
// received, from the first one on, until x is pressed in the window (unless
// display is null) or a stop is requested.
int serveEdge(const ParsedArgs& args, const std::string& sourceText,
              const DisplayConnection* display, posix::StopRequests& stop) {
  const std::string shown = withoutLogins(sourceText);
  relay::StreamSource source;
  try {
    source = relay::parseStreamSource(sourceText);
  } catch (const relay::SettingsError& error) {
    ArgumentParser::reject("source", shown, error.what());
  }
  std::unique_ptr<EdgeSource> edge;
  try {
    edge = std::make_unique<EdgeSource>(natsSettings(args, source.servers), source.stream,
                                        edgeTiming(args), reportNats);
  } catch (const relay::SettingsError& error) {
    reportNats(error.what());
    return 1;
  }
  const std::optional<relay::EdgeFrame> first = edge->first(stop);
  if (!first) {
    return 0;
  }
  const relay::FrameHeaders& size = first->headers;
  const cv::Mat firstImage(size.rows, size.columns, CV_8UC(size.channels), cv::Scalar::all(0));
  Server server(firstImage);
  std::cout << "pre start" << std::endl;
  server.start(args);
  std::cout << "port start" << std::endl;
  const EdgeSource* edgeSource = edge.get();
  if (!startHttp(server, args, shown, firstImage,
                 [edgeSource] { return std::optional(natsState(edgeSource->figures())); })) {
    edge->stop();
    server.stop();
    return 1;
  }
  server.publishMessage(first->message);
  edge->serveTo(
      {[&server](std::shared_ptr<const Buffer> message) { server.publishMessage(message); },
       [&server, &source](const relay::FrameHeaders& headers) {
         reportNats("the stream " + source.stream + " has a new origin with frames of " +
                    std::to_string(headers.rows) + " x " + std::to_string(headers.columns) + " x " +
                    std::to_string(headers.channels) +
                    " (rows x columns x channels), announced to viewers from now on");
         server.resize(List{headers.rows, headers.columns, headers.channels});
       }});
  if (display == nullptr) {
    stop.awaited(std::chrono::milliseconds(-1));
  } else {
    LatestImageWindow window(kWindowTitle);
    while (!stop.requested()) {
      const cv::Mat image = edge->latestImage();
      window.show(image.empty() ? firstImage : image);
      if (quitKeyPressed(*display)) {
        break;
      }
    }
  }
  edge->stop();
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  posix::StopRequests stop;  // first, before any thread
  const ParsedArgs args = parseOptions(argc, argv);
  hideLogins(argc, argv);
  const auto sourceName = std::any_cast<std::string>(args.at("source"));
  const auto fps = std::any_cast<int>(args.at("fps"));
  const bool headless = std::any_cast<bool>(args.at("headless"));
  encoding::jpegEncoding() = {std::any_cast<int>(args.at("quality")),
                              !std::any_cast<bool>(args.at("baseline"))};

  const std::optional<relay::ConnectionSettings> publishing =
      publishes(args) ? std::optional(natsSettings(args, publishServers(args))) : std::nullopt;
  const std::string stream = streamOption(args);
  const bool edge = relay::isStreamSource(sourceName);
  std::optional<DisplayConnection> display;
  if (!headless) {
    display.emplace();
    if (!displayAvailable(*display, "server", kWindowTitle)) {
      return 1;
    }
  }
  if (edge) {
    return serveEdge(args, sourceName, display ? &*display : nullptr, stop);
  }

  // The seeded colours at their first pace belong to the window loop; every
  // other source runs on the capture thread.
  const bool colourTurns = sourceName == kColoursSource && fps == 0 && !headless;
  cv::Mat first;
  std::unique_ptr<FrameSource> source;
  if (colourTurns) {
    first = cv::Mat::zeros(ColourSource::kRows, ColourSource::kColumns, CV_8UC3);
  } else {
    source = openSourceOption(sourceName, fps, first);
  }

  Server server(first);
  std::cout << "pre start" << std::endl;
  server.start(args);
  std::cout << "port start" << std::endl;
  try {
    if (publishing) {
      server.publishTo(*publishing, stream);
    }
  } catch (const relay::SettingsError& error) {
    reportNats(error.what());
    server.stop();
    return 1;
  }
  if (!startHttp(server, args, sourceName, first)) {
    server.stop();
    return 1;
  }
  bool sourceEnded = false;
  try {
    if (colourTurns) {
      serveColours(server, first, *display, stop);
    } else {
      sourceEnded = serveLive(server, std::move(source), first, fps, sourceName,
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
