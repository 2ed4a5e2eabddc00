/*
 * Checks the server's page from end to end: the test publishes a one-colour frame, headless
 * Chromium loads the page and saves a screenshot, and the share of pixels in that colour tells
 * which frame was shown. One test publishes before each page load, the other while the page is
 * already open and waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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
  // The second shot must also be free of the first colour, so a leftover of the old frame fails.
  EXPECT_LT(screenshot::shareInColour(shotPath("second.png"), kOrange), 0.01);
}

TEST_F(BrowserTest, OpenPageShowsAFrameThatArrivesWhileItWaits) {
  // The screenshot runs on its own thread because the frame has to be published while the page is
  // open.
  auto browser =
      std::async(std::launch::async, [&] { chromium::screenshot(page(), shotPath("shot.png")); });
  // The page has opened its stream, which waits for the first frame.
  EXPECT_TRUE(loopback::waitUntil([&] { return server.state().httpStreams.size() == 1; }));
  server.publish(frames::colourMessage(kTeal));
  // get() waits for the browser thread and rethrows here what the screenshot threw there.
  ASSERT_NO_THROW(browser.get());
  EXPECT_GT(screenshot::shareInColour(shotPath("shot.png"), kTeal), 0.95);
}

}  // namespace
