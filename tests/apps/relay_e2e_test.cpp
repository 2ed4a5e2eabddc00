#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nats/nats.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "harness.hpp"
#include "http_client.hpp"
#include "nats_cluster.hpp"

namespace {

using harness::Bytearray;
using harness::HeadlessServer;
using harness::kPromptly;
using loopback::RawPeer;
using nats_cluster::Cluster;

const std::vector<int> kColoursSize{480, 640, 3};

std::vector<Bytearray> receiveFrames(const RawPeer& peer, std::size_t count) {
  std::vector<Bytearray> frames;
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back(peer.receiveFrame(kPromptly));
  }
  return frames;
}

// The origin's viewer's frames in which each of the edge viewer's appears,
// in order; false when one is missing or out of order. The edge's first frame
// may precede the origin viewer's (it was on its way when that one joined).
bool servedInOrder(const std::vector<Bytearray>& origin, const std::vector<Bytearray>& edge) {
  std::size_t next = 0;
  std::size_t matched = 0;
  for (std::size_t i = 0; i < edge.size(); ++i) {
    const auto found =
        std::find(origin.begin() + static_cast<std::ptrdiff_t>(next), origin.end(), edge[i]);
    if (found == origin.end()) {
      if (i == 0) {
        continue;
      }
      return false;
    }
    next = static_cast<std::size_t>(found - origin.begin()) + 1;
    ++matched;
  }
  return matched + 1 >= edge.size();
}

std::vector<std::string> originOptions(const std::string& urls, const std::string& stream,
                                       const std::string& source = "colours") {
  return {"--source", source, "--fps", "30", "--publish", urls, "--stream", stream};
}

std::vector<std::string> edgeOptions(const std::string& urls, const std::string& stream) {
  return {"--source", urls + "/" + stream};
}

TEST(RelayPrograms, EdgesOnTwoNodesServeTheOriginsImageMessagesByteForByteInOrder) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("e2e");
  HeadlessServer origin(originOptions(cluster.urlsFrom(1), stream));
  ASSERT_TRUE(origin.started()) << origin.process().standardError();
  HeadlessServer edge2(edgeOptions(cluster.urlsFrom(2), stream));
  HeadlessServer edge3(edgeOptions(cluster.urlsFrom(3), stream));
  ASSERT_TRUE(edge2.started()) << edge2.process().standardError();
  ASSERT_TRUE(edge3.started()) << edge3.process().standardError();
  std::vector<int> size;
  const RawPeer atOrigin = origin.connect(size);
  EXPECT_EQ(size, kColoursSize);
  const RawPeer atEdge2 = edge2.connect(size);
  EXPECT_EQ(size, kColoursSize);
  const RawPeer atEdge3 = edge3.connect(size);
  EXPECT_EQ(size, kColoursSize);
  const auto fromOrigin = receiveFrames(atOrigin, 40);
  const auto fromEdge2 = receiveFrames(atEdge2, 20);
  const auto fromEdge3 = receiveFrames(atEdge3, 20);
  EXPECT_TRUE(servedInOrder(fromOrigin, fromEdge2));
  EXPECT_TRUE(servedInOrder(fromOrigin, fromEdge3));
}

TEST(RelayPrograms, AnEdgesWindowShowsTheStreamDecodedAndEndsOnX) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("window");
  const harness::TemporaryFolder folder;
  const std::string image = folder / "green.png";
  const cv::Scalar green(20, 200, 30);
  ASSERT_TRUE(cv::imwrite(image, cv::Mat(240, 320, CV_8UC3, green)));
  HeadlessServer origin(originOptions(cluster.urlsFrom(1), stream, image));
  ASSERT_TRUE(origin.started()) << origin.process().standardError();
  const harness::VirtualDisplay display;
  const loopback::PortReservation port;
  harness::ChildProcess edge({FRAMESTREAM_SERVER, "-p", std::to_string(port.port()), "--source",
                              cluster.urlsFrom(2) + "/" + stream});
  const std::string window = harness::findWindow("emitted frame");
  ASSERT_TRUE(harness::waitUntil([&] {
    return harness::near(harness::centreColour(harness::capture(window)), green);
  })) << edge.standardError();
  harness::sendKey(window, "x");
  EXPECT_EQ(edge.waitForExit(kPromptly), 0) << edge.standardError();
}

TEST(RelayPrograms, AnEdgeWhoseNodeIsKilledGoesOnWithItsViewersConnected) {
  const Cluster cluster;
  HeadlessServer origin(originOptions(cluster.urlsFrom(1), "killed"));
  ASSERT_TRUE(origin.started()) << origin.process().standardError();
  HeadlessServer edge(edgeOptions(cluster.urlsFrom(2), "killed"));
  ASSERT_TRUE(edge.started()) << edge.process().standardError();
  std::vector<int> size;
  const RawPeer viewer = edge.connect(size);
  receiveFrames(viewer, 3);
  ASSERT_EQ(kill(cluster.pid(2), SIGKILL), 0);
  EXPECT_EQ(receiveFrames(viewer, 30).size(), 30u);
  EXPECT_TRUE(harness::waitUntil([&] {
    return edge.process().standardError().find("reconnected to NATS at") != std::string::npos;
  })) << edge.process().standardError();
}

TEST(RelayPrograms, AFrozenOriginNodeHoldsUpNeitherTheOriginsViewersNorTheEdges) {
  const Cluster cluster;
  auto options = originOptions(cluster.urlsFrom(1), "frozen");
  options.insert(options.end(), {"--nats-write-deadline", "50"});
  HeadlessServer origin(options);
  ASSERT_TRUE(origin.started()) << origin.process().standardError();
  HeadlessServer edge(edgeOptions(cluster.urlsFrom(3), "frozen"));
  ASSERT_TRUE(edge.started()) << edge.process().standardError();
  std::vector<int> size;
  const RawPeer atOrigin = origin.connect(size);
  const RawPeer atEdge = edge.connect(size);
  receiveFrames(atEdge, 3);
  ASSERT_EQ(kill(cluster.pid(1), SIGSTOP), 0);
  // 3 s of frames at 30 fps reach the origin's viewer while the node sleeps.
  const auto start = std::chrono::steady_clock::now();
  receiveFrames(atOrigin, 90);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(receiveFrames(atEdge, 10).size(), 10u);
  ASSERT_EQ(kill(cluster.pid(1), SIGCONT), 0);
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST(RelayPrograms, AnOriginRestartedWithAnotherSizeIsServedAndAnnounced) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("resized");
  const harness::TemporaryFolder folder;
  const std::string image = folder / "small.png";
  ASSERT_TRUE(cv::imwrite(image, harness::texturedFrame({320, 240}, {10, 200, 30})));
  std::optional<HeadlessServer> origin(originOptions(cluster.urlsFrom(1), stream));
  ASSERT_TRUE(origin->started()) << origin->process().standardError();
  HeadlessServer edge(edgeOptions(cluster.urlsFrom(2), stream));
  ASSERT_TRUE(edge.started()) << edge.process().standardError();
  std::vector<int> size;
  const RawPeer before = edge.connect(size);
  EXPECT_EQ(size, kColoursSize);
  origin.reset();
  origin.emplace(originOptions(cluster.urlsFrom(1), stream, image));
  ASSERT_TRUE(origin->started()) << origin->process().standardError();
  ASSERT_TRUE(harness::waitUntil([&] {
    return edge.process().standardError().find("has a new origin with frames of 240 x 320 x 3") !=
           std::string::npos;
  })) << edge.process().standardError();
  const auto frames = receiveFrames(before, 40);
  EXPECT_EQ(harness::imageOf(frames.back()).size(), cv::Size(320, 240));
  const RawPeer after = edge.connect(size);
  EXPECT_EQ(size, (std::vector<int>{240, 320, 3}));
  EXPECT_EQ(harness::imageOf(after.receiveFrame(kPromptly)).size(), cv::Size(320, 240));
}

nlohmann::json stateOf(int httpPort) {
  const auto response = httpclient::get(httpPort, "/state");
  EXPECT_EQ(response.status, 200);
  return nlohmann::json::parse(response.body);
}

TEST(RelayPrograms, StateShowsTheNatsSideAndJunkIsCountedWhileTheEdgeServes) {
  const Cluster& cluster = Cluster::shared();
  const std::string stream = nats_cluster::uniqueStream("state");
  auto options = originOptions(cluster.urlsFrom(1), stream);
  options.insert(options.end(), {"--http", "0"});
  HeadlessServer origin(options);
  ASSERT_TRUE(origin.started()) << origin.process().standardError();
  HeadlessServer edge({"--source", cluster.urlsFrom(2) + "/" + stream, "--http", "0"});
  ASSERT_TRUE(edge.started()) << edge.process().standardError();
  const int originHttp = harness::printedHttpPort(origin.process());
  const int edgeHttp = harness::printedHttpPort(edge.process());

  natsConnection* junk = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&junk, cluster.url(3).c_str()), NATS_OK);
  const std::string subject = "framestream." + stream + ".frames";
  EXPECT_EQ(natsConnection_PublishString(junk, subject.c_str(), "not a frame"), NATS_OK);
  EXPECT_EQ(natsConnection_Flush(junk), NATS_OK);
  natsConnection_Destroy(junk);
  ASSERT_TRUE(harness::waitUntil([&] { return stateOf(edgeHttp)["nats"]["framesJunk"] == 1; }));

  std::vector<int> size;
  const RawPeer viewer = edge.connect(size);
  EXPECT_EQ(receiveFrames(viewer, 5).size(), 5u);
  const auto atOrigin = stateOf(originHttp)["nats"];
  const auto atEdge = stateOf(edgeHttp)["nats"];
  EXPECT_EQ(atOrigin["role"], "origin");
  EXPECT_EQ(atEdge["role"], "edge");
  EXPECT_EQ(atOrigin["server"], cluster.url(1));
  EXPECT_EQ(atEdge["server"], cluster.url(2));
  EXPECT_EQ(atEdge["origin"], atOrigin["origin"]);
  EXPECT_GT(atOrigin["frames"].get<int>(), 5);
  EXPECT_GT(atEdge["frames"].get<int>(), 5);
  EXPECT_GE(atEdge["secondsSinceFrame"].get<double>(), 0);
  EXPECT_EQ(atEdge["originDown"], false);
  const auto metrics = httpclient::get(edgeHttp, "/metrics").body;
  EXPECT_NE(metrics.find("framestream_nats_frames_dropped_total{reason=\"junk\"} 1"),
            std::string::npos)
      << metrics;
}

std::string fileText(const std::string& path) {
  const auto bytes = harness::fileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(RelayPrograms, LoginsOverTlsNeverShowThePasswordAndAWrongOneIsOneLine) {
  const nats_cluster::Secrets secrets;
  const Cluster cluster(&secrets);
  auto options = originOptions(cluster.urlsFrom(1), "secure");
  options.insert(options.end(), {"--nats-ca", secrets.file("ca.pem"), "--nats-credentials",
                                 secrets.file("origin.credentials")});
  HeadlessServer origin(options);
  ASSERT_TRUE(origin.started()) << origin.process().standardError();

  // A login in the URL, as allowed: masked in the process title, /state
  // and the lines.
  std::string login = fileText(secrets.file("edge.credentials"));
  login.erase(login.find_last_not_of('\n') + 1);
  const std::string password = login.substr(login.find(':') + 1);
  const std::string url = cluster.url(2);
  HeadlessServer edge({"--source", "tls://" + login + "@" + url.substr(6) + "/secure", "--nats-ca",
                       secrets.file("ca.pem"), "--http", "0"});
  ASSERT_TRUE(edge.started()) << edge.process().standardError();
  std::vector<int> size;
  const RawPeer viewer = edge.connect(size);
  SCOPED_TRACE(edge.process().standardError());
  EXPECT_EQ(receiveFrames(viewer, 5).size(), 5u);
  const int edgeHttp = harness::printedHttpPort(edge.process());
  for (const std::string& shown :
       {fileText("/proc/" + std::to_string(edge.process().pid()) + "/cmdline"),
        httpclient::get(edgeHttp, "/state").body, httpclient::get(edgeHttp, "/metrics").body,
        edge.process().standardError(), edge.process().standardOutput()}) {
    EXPECT_EQ(shown.find(password), std::string::npos) << shown;
  }

  auto environment = harness::environmentWithout("FRAMESTREAM_NATS_PASSWORD");
  environment.push_back("FRAMESTREAM_NATS_USER=origin");
  environment.push_back("FRAMESTREAM_NATS_PASSWORD=wrong");
  const loopback::PortReservation port;
  harness::ChildProcess refused(
      {FRAMESTREAM_SERVER, "--headless", "-p", std::to_string(port.port()), "--fps", "30",
       "--publish", cluster.url(3), "--nats-ca", secrets.file("ca.pem")},
      environment);
  ASSERT_TRUE(refused.waitForOutput("port start\n")) << refused.standardError();
  const RawPeer own(port.port());
  SCOPED_TRACE(refused.standardError());
  EXPECT_EQ(receiveFrames(own, 10).size(), 10u);
  EXPECT_EQ(harness::countOf(refused.standardError(), "\n"), 1u) << refused.standardError();
  EXPECT_NE(refused.standardError().find("Authentication Violation"), std::string::npos);
}

TEST(RelayPrograms, AnUnreachableClusterIsOneLineAndTheOriginServesItsOwnViewers) {
  const loopback::PortReservation closed;
  HeadlessServer origin(
      originOptions("nats://127.0.0.1:" + std::to_string(closed.port()), "unreachable"));
  ASSERT_TRUE(origin.started()) << origin.process().standardError();
  std::vector<int> size;
  const RawPeer viewer = origin.connect(size);
  EXPECT_EQ(receiveFrames(viewer, 10).size(), 10u);
  EXPECT_EQ(harness::countOf(origin.process().standardError(), "cannot connect to NATS"), 1u)
      << origin.process().standardError();
}

TEST(RelayPrograms, BadSettingsAreOneLineNamingTheOption) {
  struct Case {
    std::vector<std::string> options;
    const char* line;
  };
  const Case cases[] = {
      {{"--publish", "http://127.0.0.1:4222"}, "for option --publish"},
      {{"--publish", "nats://user:hunter2@127.0.0.1"}, "for option --publish"},
      {{"--publish", "nats://127.0.0.1:4222", "--stream", "a.b"}, "for option --stream"},
      {{"--source", "nats://127.0.0.1:4222/a>b"}, "for option --source"},
      {{"--source", "nats://127.0.0.1:4222"}, "for option --source"},
      {{"--publish", "nats://127.0.0.1:4222", "--nats-credentials", "/nonexistent"},
       "for option --nats-credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HeadlessServer server(c.options);
    EXPECT_EQ(server.process().waitForExit(kPromptly), 1);
    const std::string error = server.process().standardError();
    EXPECT_EQ(harness::countOf(error, "\n"), 1u) << error;
    EXPECT_NE(error.find(c.line), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

}  // namespace
