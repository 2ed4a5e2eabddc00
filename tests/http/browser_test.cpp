#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "chromium.hpp"
#include "frames.hpp"
#include "http/HttpServer.hpp"
#include "loopback.hpp"
#include "screenshot.hpp"

namespace {

using namespace std::chrono_literals;

const cv::Scalar kOrange(0, 140, 250);  // blue, green, red
const cv::Scalar kTeal(150, 128, 0);

// The page of an HTTP server whose frames the test publishes, seen by
// headless Chromium.
class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest()
      : server(http::HttpSettings{}, http::StreamDescription{"browser test", 640, 480},
               [] { return std::vector<networking::ViewerStats>{}; }) {}

  std::string page() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/"; }
  std::string shotPath(const char* name) const { return (directory.path() / name).string(); }

  chromium::TemporaryDirectory directory;
  http::HttpServer server;
};

TEST_F(BrowserTest, PageShowsTheCurrentFrameAndAfterARepaintTheNext) {
  server.publish(frames::colourMessage(kOrange));
  ASSERT_NO_THROW(chromium::screenshot(page(), shotPath("first.png")));
  EXPECT_GT(screenshot::shareInColour(shotPath("first.png"), kOrange), 0.95);

  server.publish(frames::colourMessage(kTeal));
  ASSERT_NO_THROW(chromium::screenshot(page(), shotPath("second.png")));
  EXPECT_GT(screenshot::shareInColour(shotPath("second.png"), kTeal), 0.95);
  EXPECT_LT(screenshot::shareInColour(shotPath("second.png"), kOrange), 0.01);
}

TEST_F(BrowserTest, OpenPageShowsAFrameThatArrivesWhileItWaits) {
  auto browser =
      std::async(std::launch::async, [&] { chromium::screenshot(page(), shotPath("shot.png")); });
  // The page has opened its stream, which waits for the first frame.
  EXPECT_TRUE(loopback::waitUntil([&] { return server.state().httpStreams.size() == 1; }));
  server.publish(frames::colourMessage(kTeal));
  ASSERT_NO_THROW(browser.get());
  EXPECT_GT(screenshot::shareInColour(shotPath("shot.png"), kTeal), 0.95);
}

// The page's picture comes back by itself after the server went away and
// started again on the same port with another stream. Chromium takes its
// screenshot once everything has loaded, which the ended stream of the
// first server would make happen at once: the page is shown in a frame of a
// page that also holds a stream of a server that never sends, so the
// screenshot comes at the load time.
TEST(BrowserRestart, PageShowsTheNewStreamAfterTheServerStartedAgain) {
  const chromium::TemporaryDirectory directory;
  const auto noViewers = [] { return std::vector<networking::ViewerStats>{}; };
  const http::HttpServer holder(http::HttpSettings{}, http::StreamDescription{}, noViewers);
  auto first = std::make_unique<http::HttpServer>(
      http::HttpSettings{}, http::StreamDescription{"before", 640, 480}, noViewers);
  first->publish(frames::colourMessage(kOrange));
  http::HttpSettings samePort;
  samePort.port = first->port();
  const std::filesystem::path frame = directory.path() / "frame.html";
  std::ofstream(frame) << "<!DOCTYPE html><body style=\"margin:0\"><iframe src=\"" << first->url()
                       << "\" width=\"880\" height=\"740\" style=\"border:0\"></iframe><img src=\""
                       << holder.url() << "stream.mjpg\" width=\"1\" height=\"1\"></body>";
  const std::string shot = (directory.path() / "shot.png").string();
  chromium::ScreenshotOptions options;
  options.loadTime = 5000ms;
  auto browser = std::async(
      std::launch::async, [&] { chromium::screenshot("file://" + frame.string(), shot, options); });
  std::this_thread::sleep_for(1500ms);
  first.reset();
  std::this_thread::sleep_for(1000ms);
  http::HttpServer second(samePort, http::StreamDescription{"after", 640, 480}, noViewers);
  second.publish(frames::colourMessage(kTeal));
  ASSERT_NO_THROW(browser.get());
  EXPECT_GT(screenshot::shareInColour(shot, kTeal), 0.95);
}

}  // namespace
