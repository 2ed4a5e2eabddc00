#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CaptureThread.hpp"
#include "ColourSource.hpp"
#include "EdgeSource.hpp"
#include "FrameOutlet.hpp"
#include "FrameSource.hpp"
#include "LibraryLog.hpp"
#include "Logins.hpp"
#include "NatsOptions.hpp"
#include "NatsState.hpp"
#include "Options.hpp"
#include "Server.hpp"
#include "UrlSource.hpp"
#include "display/Window.hpp"
#include "http/HttpServer.hpp"
#include "imaging/PackImage.hpp"
#include "options/ArgumentParser.hpp"
#include "posix/Addresses.hpp"
#include "posix/StopRequests.hpp"
#include "recording/MjpegRecorder.hpp"

namespace {

constexpr int64_t kRepaintEvery = 500;
constexpr const char* kWindowTitle = "emitted frame";

// Declares the server's options and parses the command line; ends the
// process on a rejected value or after the usage text.
ParsedArgs parseOptions(int argc, char** argv) {
  ArgumentParser parser;
  addServerOptions(parser);
  const ParsedArgs args = parser.parse_args(argc, argv);
  checkOptionsNeeded(args);
  return args;
}

// The seeded colours in the window loop, until x is pressed or a stop is
// requested: a repaint on every 500th turn, turn 0 included, shown from the
// next turn on.
void serveColours(FrameOutlet& outlet, const cv::Mat& first, const DisplayConnection& display,
                  posix::StopRequests& stop) {
  LatestImageWindow window(kWindowTitle, display);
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
  LatestImageWindow window(kWindowTitle, *display);
  while (!stop.requested()) {
    window.show(capture.latest());
    if (quitKeyPressed(*display)) {
      break;
    }
  }
  return ended;
}

// Starts the HTTP side when --http asks for it, and prints its address;
// false, with one line on stderr, when it cannot listen.
bool startHttp(Server& server, const ParsedArgs& args, const std::string& sourceName,
               const cv::Mat& first, http::FramePathSource paths,
               std::function<std::optional<http::NatsState>()> nats = {}) {
  const auto port = std::any_cast<int>(args.at("http"));
  if (port == kHttpOff) {
    return true;
  }
  http::HttpSettings settings;
  settings.bindAddress = std::any_cast<std::string>(args.at("http-bind"));
  if (settings.bindAddress.empty()) {
    settings.bindAddress = kHttpBindDefault;
  }
  settings.port = port;
  settings.allowedHosts = std::any_cast<std::vector<std::string>>(args.at("http-allow-host"));
  settings.certificateFile = std::any_cast<std::string>(args.at("http-cert"));
  settings.keyFile = std::any_cast<std::string>(args.at("http-key"));
  settings.loginsFile = std::any_cast<std::string>(args.at("http-auth"));
  try {
    settings.nats = std::move(nats);
    server.serveHttp(settings, {sourceName, first.cols, first.rows}, std::move(paths));
  } catch (const http::HttpError& error) {
    std::cerr << "server: " << error.what() << std::endl;
    return false;
  }
  if (server.http().exposedInPlainText()) {
    std::cerr << "server: warning: the HTTP side on " << settings.bindAddress
              << " is reachable beyond this machine with neither TLS (--http-cert, --http-key) "
                 "nor a login (--http-auth): anyone who reaches it sees the stream and the "
                 "viewers' addresses"
              << std::endl;
  }
  std::cout << server.http().url() << std::endl;
  return true;
}

// Adds the JPEG stream of an image message that went out to the recording;
// a recording that can no longer be written is said once and closed.
void record(recording::MjpegRecorder& recorder, const networking::Buffer& message) {
  try {
    recorder.add(message.data() + encoding::kImageMessageHead,
                 static_cast<std::size_t>(message.length()) - encoding::kImageMessageHead,
                 recording::MjpegRecorder::Clock::now());
  } catch (const recording::RecordError& error) {
    std::cerr << "server: " << error.what() << "; the recording ends here" << std::endl;
    recorder.close();
  }
}

// Prints a line of the NATS side on stderr.
void reportNats(const std::string& line) {
  std::cerr << "server: " << line << std::endl;
}

// An edge: serves the frames of a NATS stream to its own viewers, as
// received, from the first one on, until x is pressed in the window (unless
// display is null) or a stop is requested.
int serveEdge(const ParsedArgs& args, const relay::StreamSource& source,
              const DisplayConnection* display, posix::StopRequests& stop) {
  const std::string shown = redactedUrl(std::any_cast<std::string>(args.at("source")));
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
  if (!startHttp(server, args, shown, firstImage, {},
                 [edgeSource] { return std::optional(natsState(edgeSource->figures())); })) {
    edge->stop();
    server.stop();
    return 1;
  }
  server.send(first->message);
  edge->serveTo(
      {[&server](std::shared_ptr<const networking::Buffer> message) { server.send(message); },
       [&server, &source](const relay::FrameHeaders& headers) {
         reportNats("the stream " + source.stream + " has a new origin with frames of " +
                    std::to_string(headers.rows) + " x " + std::to_string(headers.columns) + " x " +
                    std::to_string(headers.channels) +
                    " (rows x columns x channels), announced to viewers from now on");
         server.resize(encoding::List{headers.rows, headers.columns, headers.channels});
       }});
  if (display == nullptr) {
    stop.awaited(std::chrono::milliseconds(-1));
  } else {
    LatestImageWindow window(kWindowTitle, *display);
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
  routeLibraryLogs();
  hideUrlCredentials(argc, argv);
  const std::string sourceName = redactedUrl(std::any_cast<std::string>(args.at("source")));
  const auto bindAddress = std::any_cast<std::string>(args.at("bind"));
  try {
    if (!bindAddress.empty()) {
      posix::resolve(bindAddress, std::any_cast<int>(args.at("port")), true);
    }
  } catch (const posix::ResolveError& error) {
    std::cerr << "server: " << error.what() << std::endl;
    return 1;
  }
  const auto fps = std::any_cast<int>(args.at("fps"));
  const bool headless = std::any_cast<bool>(args.at("headless"));
  encoding::jpegEncoding() = {std::any_cast<int>(args.at("quality")),
                              !std::any_cast<bool>(args.at("baseline"))};

  const std::optional<relay::ConnectionSettings> publishing =
      publishes(args) ? std::optional(natsSettings(args, publishServers(args))) : std::nullopt;
  const std::string stream = streamOption(args);
  const std::optional<relay::StreamSource> edge =
      edgeSourceOption(std::any_cast<std::string>(args.at("source")));

  // The seeded colours at their first pace belong to the window loop; every
  // other source but an edge's runs on the capture thread.
  const bool colourTurns = sourceName == kColoursSource && fps == 0 && !headless;
  SourceFrame firstFrame;
  std::unique_ptr<FrameSource> source;
  if (colourTurns) {
    firstFrame.image = cv::Mat::zeros(ColourSource::kRows, ColourSource::kColumns, CV_8UC3);
  } else if (!edge) {
    source = openSourceOption(args, firstFrame);
  }
  const cv::Mat first = firstFrame.image;
  std::optional<recording::MjpegRecorder> recorder = recording::recorderFor(args);
  std::optional<DisplayConnection> display;
  if (!headless) {
    display.emplace();
    if (!displayAvailable(*display, "server", kWindowTitle)) {
      return 1;
    }
  }
  if (edge) {
    return serveEdge(args, *edge, display ? &*display : nullptr, stop);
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
      },
      [&server, &sourceName](const jpeg::Shape& size) {
        std::cerr << "server: the source " << sourceName << " now delivers frames of " << size.rows
                  << " x " << size.columns << " x " << size.channels
                  << " (rows x columns x channels), announced to viewers from now on" << std::endl;
        server.resize(encoding::List{size.rows, size.columns, size.channels});
      });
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
  if (!startHttp(server, args, sourceName, first, [&outlet] { return outlet.paths(); })) {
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
