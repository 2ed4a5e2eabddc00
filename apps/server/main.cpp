#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CaptureThread.hpp"
#include "ColourSource.hpp"
#include "FrameSource.hpp"
#include "LibraryLog.hpp"
#include "Options.hpp"
#include "Server.hpp"
#include "display/Window.hpp"
#include "http/HttpServer.hpp"
#include "imaging/PackImage.hpp"
#include "options/ArgumentParser.hpp"
#include "posix/Addresses.hpp"
#include "posix/StopRequests.hpp"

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
void serveColours(Server& server, const cv::Mat& first, const DisplayConnection& display,
                  posix::StopRequests& stop) {
  LatestImageWindow window(kWindowTitle, display);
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
               const cv::Mat& first) {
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
    server.serveHttp(settings, {sourceName, first.cols, first.rows});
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

}  // namespace

int main(int argc, char** argv) {
  posix::StopRequests stop;  // first, before any thread
  const ParsedArgs args = parseOptions(argc, argv);
  routeLibraryLogs();
  const auto bindAddress = std::any_cast<std::string>(args.at("bind"));
  try {
    if (!bindAddress.empty()) {
      posix::resolve(bindAddress, std::any_cast<int>(args.at("port")), true);
    }
  } catch (const posix::ResolveError& error) {
    std::cerr << "server: " << error.what() << std::endl;
    return 1;
  }
  const auto sourceName = std::any_cast<std::string>(args.at("source"));
  const auto fps = std::any_cast<int>(args.at("fps"));
  const bool headless = std::any_cast<bool>(args.at("headless"));
  encoding::jpegEncoding() = {std::any_cast<int>(args.at("quality")),
                              !std::any_cast<bool>(args.at("baseline"))};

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
  std::optional<DisplayConnection> display;
  if (!headless) {
    display.emplace();
    if (!displayAvailable(*display, "server", kWindowTitle)) {
      return 1;
    }
  }

  Server server(first);
  std::cout << "pre start" << std::endl;
  server.start(args);
  std::cout << "port start" << std::endl;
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
