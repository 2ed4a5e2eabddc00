/*
 * Runs the real server program as a child process and checks its HTTP side from outside, through
 * raw sockets, curl and headless Chromium. The fixture starts a server with HTTP on a free port
 * and reads that port from what the server prints, so a test body runs only once both are up.
 * Tests that need other options start their own server. Frames, viewer lists and counters change
 * while a test looks at them, so the checks wait for a condition or allow a range instead of
 * expecting one exact moment.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "chromium.hpp"
#include "command.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "loopback.hpp"
#include "protection.hpp"
#include "screenshot.hpp"

namespace {

using namespace std::chrono_literals;
using harness::HeadlessServer;
using httpclient::StreamReader;

constexpr std::size_t kJpegOffset = 8;  // "JP" and the packed length

// The TCP ports on which the process listens, over IPv4 or IPv6.
std::set<int> listeningPorts(pid_t pid) {
  // Joins two views of the kernel by inode: /proc/PID/fd tells which sockets the process holds,
  // and the tables in /proc/net tell which sockets listen and on what port.
  std::set<std::string> sockets;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    // With an error_code a descriptor that closes during the walk gives an empty path, which the
    // prefix test skips, instead of an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) {
      // "socket:[12345]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves "12345",
      // without the closing bracket.
      sockets.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<int> ports;
  // IPv6 listeners appear only in the second table, so reading the first alone could miss an open
  // port.
  for (const char* tableName : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(tableName);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && sockets.count(inode) > 0) {  // listening
        // The address and port are in hexadecimal: "0100007F:1F90" gives 0x1F90 = 8080.
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

cv::Scalar meanColour(const std::string& jpeg) {
  const cv::Mat image =
      cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  // Data that is no image gives -1 in every channel, which the mean of 8-bit pixels can never be.
  return image.empty() ? cv::Scalar::all(-1) : cv::mean(image);
}

// The server program run headless with the HTTP side on a free port, which
// it prints.
class ServerHttpTest : public ::testing::Test {
 protected:
  ServerHttpTest() : server({"--http", "0"}) {}

  void SetUp() override {
    // A failed ASSERT in SetUp() makes GoogleTest skip the test body, so the tests can rely on a
    // running server and a port above 0.
    ASSERT_TRUE(server.started());
    httpPort = harness::printedHttpPort(server.process());
    ASSERT_GT(httpPort, 0) << server.process().standardError();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort) + path;
  }
  // The colour of the newest frame, by its snapshot.
  cv::Scalar snapshotColour() const {
    return meanColour(httpclient::get(httpPort, "/snapshot.jpg").body);
  }
  // Every call fetches a new state. Checks that belong together must therefore use one returned
  // object, not several calls.
  nlohmann::json state() const {
    return nlohmann::json::parse(httpclient::get(httpPort, "/state").body);
  }

  HeadlessServer server;
  int httpPort = 0;
};

TEST_F(ServerHttpTest, ATcpViewerAndAnHttpStreamGetTheSameJpegBytesForEachRepaint) {
  std::vector<int> frameSize;
  const loopback::RawPeer viewer = server.connect(frameSize);
  StreamReader stream(httpPort);
  for (int repaint = 0; repaint < 2; ++repaint) {
    // The viewer is read first and sets the frame to look for; the stream then has to deliver the
    // same bytes.
    const loopback::Bytes payload = viewer.receiveFrame(harness::kPromptly);
    ASSERT_GT(payload.size(), kJpegOffset);
    // Only the JPEG data is compared, without the prefix that the TCP side puts before it. The
    // check above makes sure that something is left after it.
    const std::string jpeg(payload.begin() + kJpegOffset, payload.end());
    // The stream began with the newest frame, which may be one before the
    // viewer's first.
    std::string part = stream.nextPart(harness::kPromptly);
    // One part may be skipped, not more. If the stream began with frame 4 and the viewer with
    // frame 5, the first part differs and the next one must match; from then on the two run in
    // step.
    if (part != jpeg) {
      part = stream.nextPart(harness::kPromptly);
    }
    EXPECT_EQ(part, jpeg) << "repaint " << repaint;
  }
}

TEST_F(ServerHttpTest, StateAndMetricsAfterTwoViewersConnectAndOneLeaves) {
  std::vector<int> frameSize;
  // Held in an optional so that reset() can close this connection in the middle of the test while
  // the other stays open.
  std::optional<loopback::RawPeer> leaving = server.connect(frameSize);
  const loopback::RawPeer staying = server.connect(frameSize);
  StreamReader stream(httpPort);
  // Once a part has arrived the server is surely serving this stream, so it can be expected in the
  // state below.
  stream.nextPart(harness::kPromptly);
  // The server notices connections and disconnections in its own time, so both counts are waited
  // for. Seeing 2 first proves that the later 1 comes from a viewer leaving, not from one that had
  // yet to arrive.
  ASSERT_TRUE(loopback::waitUntil([&] { return state()["tcpViewers"].size() == 2; }));
  leaving.reset();
  ASSERT_TRUE(loopback::waitUntil([&] { return state()["tcpViewers"].size() == 1; }));
  staying.receiveFrame(harness::kPromptly);  // frames sent since: rate and counts move
  staying.receiveFrame(harness::kPromptly);
  // The endpoint counts a frame once its last byte is written, which may be
  // just after the viewer has read it.
  nlohmann::json now;
  ASSERT_TRUE(loopback::waitUntil([&] {
    // The state that satisfied the condition is kept, and the checks below all read that one.
    now = state();
    return now["tcpViewers"].size() == 1 && now["tcpViewers"][0]["framesSent"].get<int>() >= 2;
  }));
  EXPECT_EQ(now["source"], "colours");
  EXPECT_EQ(now["frame"]["width"], 640);
  EXPECT_EQ(now["frame"]["height"], 480);
  EXPECT_GE(now["framesSent"].get<int>(), 2);
  EXPECT_GT(now["framesPerSecond"].get<double>(), 0);
  const nlohmann::json& viewer = now["tcpViewers"][0];
  EXPECT_EQ(viewer["address"], "127.0.0.1");
  // The client's local port is the remote port the server sees, so this tells the viewer that
  // stayed from the one that left.
  EXPECT_EQ(viewer["port"], httpclient::localPort(staying));
  EXPECT_GE(viewer["framesSent"].get<int>(), 2);
  EXPECT_GT(viewer["bytesSent"].get<int>(), 32);  // more than the frame size message
  ASSERT_EQ(now["httpStreams"].size(), 1u);
  EXPECT_EQ(now["httpStreams"][0]["port"], httpclient::localPort(stream.peer()));

  const std::string metrics = httpclient::get(httpPort, "/metrics").body;
  // The leading line end ties a match to the start of a line, and the trailing one keeps "1" from
  // matching "10". The last entry stops before its value because that counter goes on growing.
  for (const std::string& line :
       {std::string("\nframestream_viewers{transport=\"tcp\"} 1\n"),
        std::string("\nframestream_viewers{transport=\"http\"} 1\n"),
        std::string("\nframestream_source_info{source=\"colours\"} 1\n"),
        std::string("\nframestream_viewer_frames_sent_total{transport=\"tcp\"} ")}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line;
  }
}

TEST_F(ServerHttpTest, ChromiumShowsTheCurrentColourAndAfterARepaintTheNext) {
  // A colour's index in this list serves as a clock: a higher index means a later repaint. The
  // comparisons below depend on the server painting these colours in this order.
  const std::vector<cv::Scalar> colours = harness::seededColours(200);
  chromium::TemporaryDirectory directory;
  ASSERT_TRUE(loopback::waitUntil(
      [&] { return harness::colourIndex(colours, snapshotColour()) >= 0; }, harness::kPromptly))
      << "no seeded colour in the snapshot: " << snapshotColour();
  // Below every valid index, so the first round accepts any recognised colour.
  int shown = -1;
  for (const char* name : {"first.png", "second.png"}) {
    SCOPED_TRACE(name);
    const std::string shot = (directory.path() / name).string();
    // The frame may change while Chromium loads: the screenshot must show
    // the newest colour of just before or just after it.
    const int before = harness::colourIndex(colours, snapshotColour());
    ASSERT_GT(before, shown) << "no repaint since the last screenshot";
    ASSERT_NO_THROW(chromium::screenshot(url("/"), shot));
    const int after = harness::colourIndex(colours, snapshotColour());
    ASSERT_GE(before, 0);
    int seen = -1;
    // With 7 before and 9 after, the page may show 7, 8 or 9. If none fills over 0.95 of the
    // frame, seen stays -1 and the check after the loop fails.
    for (int index = before; index <= after; ++index) {
      if (screenshot::shareInColour(shot, colours[static_cast<std::size_t>(index)]) > 0.95) {
        seen = index;
      }
    }
    EXPECT_GE(seen, before) << "the page shows none of the colours " << before << " to " << after;
    EXPECT_GT(seen, shown);
    shown = seen;
    // Without this wait the second screenshot could be taken during the same colour, and would not
    // show that the page follows a repaint.
    ASSERT_TRUE(loopback::waitUntil([&] {
      return harness::colourIndex(colours, snapshotColour()) > seen;
    })) << "the server did not repaint";
  }
}

TEST(ServerHttp, WithoutTheOptionNothingMoreListens) {
  HeadlessServer plain({});
  ASSERT_TRUE(plain.started());
  // Compares the whole set, so any additional listener fails the test, whatever its port.
  EXPECT_EQ(listeningPorts(plain.process().pid()), std::set<int>{plain.port()});
  EXPECT_EQ(plain.process().standardOutput().find("http://"), std::string::npos);

  HeadlessServer withHttp({"--http", "0"});
  ASSERT_TRUE(withHttp.started());
  const int httpPort = harness::printedHttpPort(withHttp.process());
  EXPECT_EQ(listeningPorts(withHttp.process().pid()), (std::set<int>{withHttp.port(), httpPort}));
}

TEST(ServerHttp, AnHttpPortInUseEndsTheServerWithOneLine) {
  // Stays alive to the end of the test, so its port is still taken when the second server asks for
  // it.
  HeadlessServer first({"--http", "0"});
  ASSERT_TRUE(first.started());
  const int port = harness::printedHttpPort(first.process());
  ASSERT_GT(port, 0);

  HeadlessServer second({"--http", std::to_string(port)});
  EXPECT_EQ(second.process().waitForExit(harness::kPromptly), 1);
  // One line end in the whole error output means one message, with nothing printed before or after
  // it.
  EXPECT_EQ(harness::countOf(second.process().standardError(), "\n"), 1u)
      << second.process().standardError();
  EXPECT_NE(
      second.process().standardError().find(
          "cannot serve HTTP on 127.0.0.1:" + std::to_string(port) + ": Address already in use"),
      std::string::npos)
      << second.process().standardError();
}

TEST(ServerHttp, BindsANameOrAnIPv6LiteralAndRefusesWhatDoesNotResolve) {
  // A label in a host name may have at most 63 bytes, so 64 make it invalid before any name server
  // is asked. The row then does not depend on the network.
  const std::string tooLong = std::string(64, 'a') + ".example";  // refused without a query
  struct Row {
    std::string address;
    std::string printed;  // the URL's start; empty: refused
    std::string says;
  };
  // An IPv6 address is accepted with or without brackets and printed with them in both cases, as a
  // URL needs. The last row is numeric in form but 300 exceeds 255, so its message speaks of an
  // address, not of an unknown name.
  const Row rows[] = {
      {"localhost", "http://localhost:", ""},
      {"::1", "http://[::1]:", ""},
      {"[::1]", "http://[::1]:", ""},
      {tooLong, "", "server: cannot resolve " + tooLong + ": Name or service not known\n"},
      {"127.0.0.300", "", "server: cannot resolve 127.0.0.300: not an IPv4 or IPv6 address\n"},
  };
  for (const Row& row : rows) {
    HeadlessServer server({"--http", "0", "--http-bind", row.address});
    // A refused address must end the program with status 1 and exactly the expected text, so there
    // is no port to look for.
    if (row.printed.empty()) {
      EXPECT_EQ(server.process().waitForExit(harness::kPromptly), 1) << row.address;
      EXPECT_EQ(server.process().standardError(), row.says);
      continue;
    }
    ASSERT_TRUE(server.started()) << row.address;
    const int port = harness::printedHttpPort(server.process(), row.printed);
    ASSERT_GT(port, 0) << row.address << ": " << server.process().standardOutput();
    // A real connection, not just the printed URL, shows that the server listens there. A bracket
    // occurs only in the IPv6 rows, so it selects the address family.
    const loopback::RawPeer peer(port,
                                 row.printed.find('[') != std::string::npos ? AF_INET6 : AF_INET);
    EXPECT_TRUE(server.process().standardError().empty()) << server.process().standardError();
  }
}

// The server's options for TLS and logins reach the HTTP side; the password
// is in no option, so in no process title.
TEST(ServerHttp, ServesHttpsWithLoginsFromItsOptions) {
  // Declared before the server and so destroyed after it: the certificate, key and logins exist
  // for as long as the server runs.
  const protection::Files files;
  HeadlessServer server({"--http", "0", "--http-cert", files.certificate().string(), "--http-key",
                         files.key().string(), "--http-auth", files.logins().string()});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  const int port = harness::printedHttpPort(server.process(), "https://127.0.0.1:");
  ASSERT_GT(port, 0) << server.process().standardOutput();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/state";
  // Returns curl's output as text, which is the status alone because the body is discarded. The
  // login arguments are put before the URL and may be empty.
  const auto status = [&](const std::vector<std::string>& login) {
    std::vector<std::string> argv{
        "curl",        "--silent",    "--max-time", "10",
        "--output",    "/dev/null",   "--cacert",   files.certificate().string(),
        "--write-out", "%{http_code}"};
    argv.insert(argv.end(), login.begin(), login.end());
    argv.push_back(url);
    return command::run(argv).output;
  };
  EXPECT_EQ(status({}), "401");
  EXPECT_EQ(status({"--user", std::string(protection::kUser) + ":wrong"}), "401");
  EXPECT_EQ(status({"--user", std::string(protection::kUser) + ":" + protection::kPassword}),
            "200");
  // The kernel separates the arguments in this file with zero bytes. Searching a std::string does
  // not stop at them, so all the arguments are covered.
  const std::string commandLine =
      chromium::readFile("/proc/" + std::to_string(server.process().pid()) + "/cmdline");
  EXPECT_EQ(commandLine.find(protection::kPassword), std::string::npos);
  EXPECT_EQ(server.process().standardError(), "");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Under a descriptor limit of 700, with its HTTP side, the server lets its
// TCP viewers have what is left after the reserve (700 - 64 - 512 = 124) and
// closes every further connection at once, counted; /state still answers and
// a folder source still opens its images.
TEST(ServerAtItsDescriptorLimit, ClosesViewersPastItsShareAndStillAnswersHttpAndOpensImages) {
  constexpr std::size_t kShare = 124;
  // 124 + 16 = 140 connections are opened, of which exactly the first number must be served and
  // the second refused.
  constexpr std::size_t kBeyond = 16;
  const harness::TemporaryFolder folder;
  for (const std::string name : {"a.png", "b.png"}) {
    // cv::Mat takes rows before columns, so the images are 64 wide and 48 high; the width is what
    // the last loop checks.
    ASSERT_TRUE(cv::imwrite(folder / name, cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255))));
  }
  // The server is started through prlimit, which sets both the soft and the hard limit to 700, so
  // the program cannot raise its own limit past it.
  HeadlessServer server({"--source", folder.path(), "--fps", "20", "--http", "0"}, 0,
                        {"prlimit", "--nofile=700:700"});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  const int httpPort = harness::printedHttpPort(server.process());
  std::vector<loopback::RawPeer> peers;
  std::size_t greeted = 0;
  for (std::size_t n = 0; n < kShare + kBeyond; ++n) {
    // Connecting succeeds even beyond the share, because the kernel completes the handshake before
    // the program accepts. Only reading shows whether the viewer was let in. The peers are kept so
    // that their places stay taken.
    peers.emplace_back(server.port());
    try {
      peers.back().receiveFrame(harness::kPromptly);  // the frame size message
      ++greeted;
    } catch (const std::runtime_error&) {
      // receiveFrame() throwing is not enough, since it might just have waited too long; the
      // connection must really have been closed by the server.
      EXPECT_TRUE(peers.back().seesEnd(std::chrono::milliseconds(0)));
    }
  }
  EXPECT_EQ(greeted, kShare);
  const httpclient::Response state = httpclient::get(httpPort, "/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(nlohmann::json::parse(state.body)["tcpViewers"].size(), kShare);
  // The value is framed by line ends, so 16 cannot match 160. Together with the 124 viewers in the
  // state it accounts for all 140 connections.
  EXPECT_NE(httpclient::get(httpPort, "/metrics")
                .body.find("\nframestream_tcp_connections_refused_total " +
                           std::to_string(kBeyond) + "\n"),
            std::string::npos);
  // The images go on being read while the TCP side is full.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(harness::imageOf(peers.front().receiveFrame(harness::kPromptly)).cols, 64);
  }
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.process().standardError();
}

}  // namespace
