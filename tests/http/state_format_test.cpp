/*
 * Checks the text that http::stateJson and http::stateMetrics make of a ServerState, and the rate
 * that FrameRate works out from the times of frames. The formatting tests share sampleState, whose
 * distinct figures make a swapped field show; the JSON is parsed back, the metrics text is
 * searched for whole lines. FrameRate gets made-up time points, so its test neither sleeps nor
 * depends on the real clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/FrameRate.hpp"
#include "http/ServerState.hpp"

namespace {

using namespace std::chrono_literals;
using http::FrameRate;
using http::ServerState;

networking::ViewerStats viewer(const std::string& address, int port) {
  networking::ViewerStats stats;
  stats.address = address;
  stats.port = port;
  // Not a whole second, so a lost fraction shows: the JSON test expects 00:00:01.500Z from it, the
  // metrics test 1.5.
  stats.connectedSince = std::chrono::system_clock::time_point(1500ms);
  stats.framesSent = 7;
  return stats;
}

ServerState sampleState(const std::string& source) {
  ServerState state;
  state.stream = {source, 320, 240};
  state.framesSent = 12;
  state.framesPerSecond = 2.5;
  state.tcpViewers = {viewer("10.1.2.3", 4000), viewer("10.1.2.4", 4001)};
  state.httpStreams = {viewer("127.0.0.1", 5000)};
  state.tcpRefused = 3;
  return state;
}

TEST(StateJson, HoldsEveryFigureWithTimesInUtc) {
  const nlohmann::json state = nlohmann::json::parse(http::stateJson(sampleState("camera")));
  EXPECT_EQ(state["source"], "camera");
  EXPECT_EQ(state["frame"], nlohmann::json({{"width", 320}, {"height", 240}}));
  EXPECT_EQ(state["framesSent"], 12);
  EXPECT_EQ(state["framesPerSecond"], 2.5);
  ASSERT_EQ(state["tcpViewers"].size(), 2u);
  EXPECT_EQ(state["tcpViewers"][1]["address"], "10.1.2.4");
  EXPECT_EQ(state["tcpViewers"][1]["port"], 4001);
  EXPECT_EQ(state["httpStreams"][0]["connectedSince"], "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(state["httpStreams"][0]["framesSent"], 7);
  // viewer() does not set bytesQueued, so this relies on ViewerStats starting it at zero.
  EXPECT_EQ(state["httpStreams"][0]["bytesQueued"], 0);
}

TEST(StateJson, ReplacesBytesOfTheSourceThatAreNotUtf8) {
  // The literal is in two parts because b is a hex digit: in one part the escape would run on and
  // take it in.
  const nlohmann::json state =
      nlohmann::json::parse(http::stateJson(sampleState("a\xFF"
                                                        "b")));
  // EF BF BD is U+FFFD in UTF-8, so one bad byte becomes one replacement character and its
  // neighbours stay.
  EXPECT_EQ(state["source"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(StateMetrics, WritesEachFamilyOnceWithItsSamplesTogether) {
  const std::string text = http::stateMetrics(sampleState("camera"));
  std::istringstream lines(text);
  std::vector<std::string> families;
  std::string family;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // "# TYPE " is 7 characters long, so the name runs from offset 7 to the next space.
      family = line.substr(7, line.find(' ', 7) - 7);
      // Counted before the name is added: a family that is opened a second time finds itself here.
      EXPECT_EQ(std::count(families.begin(), families.end(), family), 0) << family;
      families.push_back(family);
    } else if (line.rfind("# HELP ", 0) != 0) {
      EXPECT_EQ(line.compare(0, family.size(), family), 0) << line << " under " << family;
    }
  }
  // The newline at the front ties the match to the start of a line, the one at the end shows that
  // nothing follows the value.
  EXPECT_NE(
      text.find("\nframestream_viewer_frames_sent_total{transport=\"tcp\",address=\"10.1.2.4\","
                "port=\"4001\"} 7\n"),
      std::string::npos);
  EXPECT_NE(text.find("\nframestream_viewer_connected_since_seconds{transport=\"http\",address="
                      "\"127.0.0.1\",port=\"5000\"} 1.5\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nframestream_frames_per_second 2.5\n"), std::string::npos);
  EXPECT_NE(text.find("\nframestream_tcp_connections_refused_total 3\n"), std::string::npos);
}

TEST(StateMetrics, EscapesLabelValues) {
  const std::string text = http::stateMetrics(sampleState("a\"b\\c\nd"));
  EXPECT_NE(text.find("framestream_source_info{source=\"a\\\"b\\\\c\\nd\"} 1\n"),
            std::string::npos);
}

TEST(FrameRate, CountsTheFramesOfTheWindowOverTheirSpan) {
  const FrameRate::Clock::time_point start{};
  struct Row {
    std::vector<std::chrono::milliseconds> frames;
    std::chrono::milliseconds now;
    double expected;
  };
  // The rate is the number of gaps over the time they span: four frames in 300 ms are 3 / 0.3 s =
  // 10. At 5300 ms the frame at 0 is too old and the one at 500 is not, which leaves 1 gap / 0.5 s
  // = 2.
  const Row rows[] = {
      {{}, 0ms, 0},
      {{0ms}, 0ms, 0},                    // one frame is no rate yet
      {{0ms, 500ms, 1000ms}, 1000ms, 2},  // every half second
      {{0ms, 100ms, 200ms, 300ms}, 300ms, 10},
      {{0ms, 500ms, 1000ms}, 5300ms, 2},  // the first has left the window
      {{0ms, 500ms, 1000ms}, 7000ms, 0},  // all have: the source stopped
      {{0ms, 6000ms, 6500ms, 7000ms}, 7000ms, 2},
  };
  for (const Row& row : rows) {
    FrameRate rate;
    for (const auto frame : row.frames) {
      rate.count(start + frame);
    }
    EXPECT_DOUBLE_EQ(rate.perSecond(start + row.now), row.expected) << row.now.count();
  }
}

}  // namespace
