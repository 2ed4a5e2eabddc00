// Sources as users have them, through the real programs on loopback: JPEG
// passed through as received from a video file, a folder and another
// server's HTTP stream; streams by URL that refuse, stop answering and come
// back; and recordings of what the viewer receives and the server sends,
// read back with FFmpeg's own tools.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "harness.hpp"
#include "http_client.hpp"
#include "imaging/PackImage.hpp"

namespace {

using encoding::Bytearray;
using harness::ChildProcess;
using harness::HeadlessServer;
using harness::kPromptly;
using harness::TemporaryFolder;
using loopback::RawPeer;
using std::chrono::milliseconds;

// Runs the server and viewer programs as child processes on loopback and judges them by what comes
// out: received messages, HTTP pages, log lines, exit statuses and recordings. The helpers make
// Motion JPEG videos, take image messages from a peer, and have ffprobe and ffmpeg read a
// recording back. Pass-through is shown by comparing bytes, since a stream that was decoded and
// encoded again would not match its source file. The HTTP tests chain two servers, the first
// serving the stream that the second opens by URL. A recording is read only after the program
// writing it has exited.
const cv::Size kSize(320, 240);
// In OpenCV's blue, green, red order these are red, green, blue and yellow. The positions matter:
// the mixed-folder test writes image n in colour n and later tells the files apart by that index.
const std::vector<cv::Scalar> kColours{{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}};
// A password that must never be shown.
const std::string kPassword = "hunter2";

// The JPEG stream of an image message's payload.
Bytearray jpegOf(const Bytearray& payload) {
  // The payload must be at least as long as the message head, or the copy would start past its
  // end. The cast is there because iterator arithmetic is signed.
  return Bytearray(payload.begin() + static_cast<long>(encoding::kImageMessageHead), payload.end());
}

// Looks for part as one unbroken run of bytes, so two halves lying apart in whole do not count.
bool holds(const Bytearray& whole, const Bytearray& part) {
  return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

// A Motion JPEG video of count textured frames, each centred on a colour of
// its own, at fps.
std::string videoIn(const TemporaryFolder& folder, int count, double fps, cv::Size size = kSize,
                    const std::string& name = "video.avi") {
  std::vector<cv::Mat> frames;
  for (int n = 0; n < count; ++n) {
    // The colours come round again after four: in a video of six, frames 4 and 5 take the colours
    // of 0 and 1, and only n sets them apart in this call.
    frames.push_back(harness::texturedFrame(size, kColours[static_cast<std::size_t>(n) % 4], n));
  }
  const std::string path = folder / name;
  harness::writeVideo(path, frames, fps);
  return path;
}

// Receives image messages from peer until count are in; their JPEG streams.
std::vector<Bytearray> receiveJpegs(const RawPeer& peer, int count) {
  std::vector<Bytearray> jpegs;
  for (int n = 0; n < count; ++n) {
    // The time limit holds for each message, not for the whole series. The frame size message must
    // have been taken from the peer before, as server.connect does, or it would be cut up here as
    // if it were an image.
    jpegs.push_back(jpegOf(peer.receiveFrame(kPromptly)));
  }
  return jpegs;
}

// A body that is not JSON makes parse throw, which GoogleTest reports as a failure of the test
// that called.
nlohmann::json stateOf(int httpPort) {
  return nlohmann::json::parse(httpclient::get(httpPort, "/state").body);
}

// A program's output once it has ended within limit.
std::string outputOf(const std::vector<std::string>& argv, milliseconds limit = kPromptly) {
  ChildProcess process(argv);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. After
  // a failure the caller still gets whatever was printed.
  EXPECT_EQ(process.waitForExit(limit), std::optional<int>(0)) << process.standardError();
  return process.standardOutput();
}

// What ffprobe says of a recording's video: its frame count and duration.
struct Probed {
  long frames = -1;
  double seconds = -1;
};

Probed probe(const std::string& path) {
  // With -count_frames ffprobe reads the whole stream and counts, so the number does not come from
  // what the container's header claims. Only the first video stream, v:0, is asked about.
  const std::string out = outputOf({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                    "v:0", "-show_entries", "stream=nb_read_frames,codec_name",
                                    "-show_entries", "format=duration", "-of", "json", path});
  const nlohmann::json json = nlohmann::json::parse(out);
  // Reading the streams back by copying gives JPEG files only if the recording holds Motion JPEG,
  // so the codec is checked along with the numbers.
  EXPECT_EQ(json["streams"][0]["codec_name"], "mjpeg");
  // ffprobe writes both values as JSON strings, so they are taken as text and then converted;
  // asking the JSON library for a number would throw.
  return {std::stol(json["streams"][0]["nb_read_frames"].get<std::string>()),
          std::stod(json["format"]["duration"].get<std::string>())};
}

// The JPEG streams of a recording, as FFmpeg reads them back without
// decoding them, in order.
std::vector<Bytearray> recordedJpegs(const std::string& path, const TemporaryFolder& folder) {
  const std::string pattern = folder / "played-%06d.jpg";
  // With "-c:v copy" each packet is written out unchanged as a file of its own, which is what
  // allows a comparison byte for byte.
  outputOf({"ffmpeg", "-v", "error", "-i", path, "-c:v", "copy", "-f", "image2", pattern});
  std::vector<Bytearray> jpegs;
  // FFmpeg numbers the files from 1, so the first missing number ends the series. The name built
  // here has to match the pattern above, and a folder should serve one recording only, since files
  // left from a longer one would be read as well.
  for (int n = 1;; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "played-%06d.jpg", n);
    if (!std::filesystem::exists(folder / name)) {
      return jpegs;
    }
    jpegs.push_back(harness::fileBytes(folder / name));
  }
}

// The files of a folder, in name order.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    paths.push_back(entry.path().string());
  }
  // A directory iterator gives no particular order. The saved frames have numbers padded with
  // zeros, so name order is also the order in which they were numbered.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Starts a server with options and checks that a viewer gets the video's
// frame size and then JPEG streams exactly as the video file holds them.
void expectPassedThrough(const std::vector<std::string>& options, const std::string& video) {
  HeadlessServer server(options);
  // A failed ASSERT leaves only this function, not the test that called it; both callers have
  // nothing after the call that would go on without a server.
  ASSERT_TRUE(server.started()) << server.process().standardError();
  std::vector<int> frameSize;
  const RawPeer peer = server.connect(frameSize);
  // The message gives rows, columns and channels, so 240 comes before 320, the reverse of
  // cv::Size.
  EXPECT_EQ(frameSize, (std::vector<int>{kSize.height, kSize.width, 3}));
  const Bytearray file = harness::fileBytes(video);
  // Eight streams are more than the six frames of the callers' video, so the server has to go on
  // past the video's end.
  for (const Bytearray& jpeg : receiveJpegs(peer, 8)) {
    EXPECT_TRUE(holds(file, jpeg)) << "a JPEG stream of " << jpeg.size() << " bytes";
  }
}

TEST(Passthrough, AViewerGetsAVideoFilesJpegStreamsAsTheFileHoldsThem) {
  const TemporaryFolder folder;
  const std::string video = videoIn(folder, 6, 30);
  expectPassedThrough({"--source", video, "--passthrough"}, video);
}

TEST(Passthrough, AMixedFolderSendsItsJpegFilesAsTheyAreAndEncodesTheOthers) {
  const TemporaryFolder folder;
  for (std::size_t n = 0; n < 4; ++n) {
    // Even numbers become JPEG files and odd ones PNG: image0.jpg is red, image1.png green,
    // image2.jpg blue and image3.png yellow.
    const std::string name = folder / ("image" + std::to_string(n) + (n % 2 ? ".png" : ".jpg"));
    ASSERT_TRUE(cv::imwrite(name, harness::texturedFrame(kSize, kColours[n])));
  }
  // Port 0 leaves the choice of a free port to the system, so the number has to be read from what
  // the server prints.
  HeadlessServer server({"--source", folder.path(), "--passthrough", "--fps", "20", "--http", "0"});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  const int httpPort = harness::printedHttpPort(server.process());
  std::vector<int> frameSize;
  const RawPeer peer = server.connect(frameSize);
  const std::vector<Bytearray> jpegFiles{harness::fileBytes(folder / "image0.jpg"),
                                         harness::fileBytes(folder / "image2.jpg")};
  int passed = 0;
  int encoded = 0;
  for (const Bytearray& jpeg : receiveJpegs(peer, 8)) {
    if (std::find(jpegFiles.begin(), jpegFiles.end(), jpeg) != jpegFiles.end()) {
      ++passed;
      continue;
    }
    // An encoded image has no file to be compared with, so its centre colour tells where it came
    // from. Index 0 or 2 would mean that a JPEG file had been encoded again instead of passed
    // through.
    const cv::Mat image = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    ASSERT_FALSE(image.empty());
    const int colour = harness::colourIndex(kColours, harness::centreColour(image));
    EXPECT_TRUE(colour == 1 || colour == 3) << colour;  // a PNG's, encoded
    ++encoded;
  }
  // Eight images from four files in turn would be four of each kind; asking for three leaves room
  // for a frame that was skipped.
  EXPECT_GE(passed, 3);
  EXPECT_GE(encoded, 3);
  const nlohmann::json paths = stateOf(httpPort)["framePaths"];
  // These are lower bounds because the server goes on sending while its state is fetched, so its
  // counts may be ahead of what was received here.
  EXPECT_GE(paths["passedThrough"].get<int>(), 3);
  EXPECT_GE(paths["encoded"].get<int>(), 3);
  // The four images share one size, so no frame has cause to be counted here.
  EXPECT_EQ(paths["sizeDiffers"], 0);
}

// Another server of the project's own, streaming a video file as received
// over HTTP: a Motion JPEG source by URL.
class HttpSource : public testing::Test {
 protected:
  // Members are initialised in the order of their declaration: the folder, the video written into
  // it, then the server that opens the video. Changing that order would use a member before it
  // exists. Destruction runs the other way, so the server goes before the folder it reads from.
  HttpSource()
      : video(videoIn(folder, 6, 30)),
        upstream({"--source", video, "--passthrough", "--http", "0"}) {}

  void SetUp() override {
    // The checks are here and not in the constructor because ASSERT cannot be used there, and a
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(upstream.started()) << upstream.process().standardError();
    httpPort = harness::printedHttpPort(upstream.process());
    ASSERT_GT(httpPort, 0);
  }

  // The stream's URL, with a login when asked for one.
  std::string url(bool withLogin = false) const {
    return std::string("http://") + (withLogin ? "viewer:" + kPassword + "@" : "") +
           "127.0.0.1:" + std::to_string(httpPort) + "/stream.mjpg";
  }

  const TemporaryFolder folder;
  const std::string video;
  HeadlessServer upstream;
  int httpPort = 0;
};

TEST_F(HttpSource, PassesAnotherServersStreamThroughAsTheFileHoldsIt) {
  // The bytes pass through two servers on the way, so encoding again in either of them would fail
  // the comparison with the file.
  expectPassedThrough({"--source", url(), "--passthrough"}, video);
}

TEST_F(HttpSource, OneThatStopsAnsweringIsOpenedAgainWhileTheViewerStaysAndNoLoginIsShown) {
  HeadlessServer server({"--source", url(true), "--url-timeout", "1000", "--http", "0"});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  const int ownHttpPort = harness::printedHttpPort(server.process());
  std::vector<int> frameSize;
  const RawPeer peer = server.connect(frameSize);
  // One frame before the stop shows that the stream was running, so what follows is a loss and not
  // a failed start.
  peer.receiveFrame(kPromptly);

  // A stopped process keeps its sockets open, so the server sees a stream that falls silent and
  // not one that ends; only its timeout can notice.
  kill(upstream.process().pid(), SIGSTOP);
  const bool lost = harness::waitUntil(
      [&] { return server.process().standardError().find("lost the source") != std::string::npos; },
      kPromptly);
  // Woken before the result is checked, because a failing ASSERT would leave the test with the
  // upstream server still stopped, and a stopped process does not act on SIGTERM until it is
  // continued.
  kill(upstream.process().pid(), SIGCONT);
  ASSERT_TRUE(lost) << server.process().standardError();
  ASSERT_TRUE(harness::waitUntil(
      [&] { return server.process().standardError().find("is back") != std::string::npos; },
      milliseconds(15000)))
      << server.process().standardError();
  EXPECT_FALSE(peer.receiveFrame(kPromptly).empty());  // the same viewer, frames again
  // Once each, whatever FFmpeg's own lines say in between.
  EXPECT_EQ(harness::countOf(server.process().standardError(), "lost the source"), 1u)
      << server.process().standardError();
  EXPECT_EQ(harness::countOf(server.process().standardError(), "is back"), 1u)
      << server.process().standardError();

  const std::string state = httpclient::get(ownHttpPort, "/state").body;
  // The state does name the source's address, so the password's absence below is not merely due to
  // the URL being left out.
  EXPECT_NE(state.find("127.0.0.1:" + std::to_string(httpPort)), std::string::npos) << state;
  const std::vector<std::string> shown{
      state, httpclient::get(ownHttpPort, "/metrics").body, httpclient::get(ownHttpPort, "/").body,
      server.process().standardError(), server.process().standardOutput()};
  for (const std::string& text : shown) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
  // On Linux this file shows the argument memory of the running process, so the login given at the
  // start must have been wiped there. It has to be read while the server still runs.
  const Bytearray commandLine =
      harness::fileBytes("/proc/" + std::to_string(server.process().pid()) + "/cmdline");
  EXPECT_FALSE(holds(commandLine, Bytearray(kPassword.begin(), kPassword.end())));
}

TEST(UrlSource, OneThatComesBackAtAnotherSizeIsAnnouncedSoToNewViewersAndSentSoToTheOthers) {
  const TemporaryFolder folder;
  const cv::Size smaller(160, 120);
  const std::string small = videoIn(folder, 4, 30, smaller, "small.avi");
  // Both upstream servers must listen on the same port, because the server under test knows only
  // the one URL.
  const loopback::PortReservation httpPort;
  std::optional<HeadlessServer> upstream;
  upstream.emplace(std::vector<std::string>{"--source", videoIn(folder, 4, 30), "--http",
                                            std::to_string(httpPort.port())});
  ASSERT_TRUE(upstream->started()) << upstream->process().standardError();
  HeadlessServer server({"--source",
                         "http://127.0.0.1:" + std::to_string(httpPort.port()) + "/stream.mjpg",
                         "--url-timeout", "1000"});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  std::vector<int> frameSize;
  const RawPeer connected = server.connect(frameSize);
  ASSERT_EQ(frameSize, (std::vector<int>{kSize.height, kSize.width, 3}));

  // The first upstream has to be gone before the second starts, or the port would still be taken.
  ASSERT_EQ(upstream->stop(SIGTERM), std::optional<int>(0));
  upstream.emplace(
      std::vector<std::string>{"--source", small, "--http", std::to_string(httpPort.port())});
  ASSERT_TRUE(upstream->started()) << upstream->process().standardError();
  ASSERT_TRUE(harness::waitUntil(
      [&] {
        return server.process().standardError().find("announced to viewers from now on") !=
               std::string::npos;
      },
      milliseconds(15000)))
      << server.process().standardError();
  // Connects only after the log line above; a viewer that came earlier could still be told the old
  // size.
  const RawPeer newcomer = server.connect(frameSize);
  EXPECT_EQ(frameSize, (std::vector<int>{smaller.height, smaller.width, 3}));
  // Frames of 320 x 240 may still be on their way to this viewer, so it reads on until one of 160
  // x 120 arrives. The newcomer gets no such allowance: its first frame must have the new size.
  EXPECT_TRUE(harness::waitUntil(
      [&] { return harness::imageOf(connected.receiveFrame(kPromptly)).size() == smaller; },
      kPromptly));
  EXPECT_EQ(harness::imageOf(newcomer.receiveFrame(kPromptly)).size(), smaller);
}

TEST(UrlSource, OneThatRefusesEndsTheStartWithALineNamingTheOptionAndNoLineShowsTheLogin) {
  // The port is held but nothing listens on it, so a connection is refused at once.
  const loopback::PortReservation unused;
  const std::string url =
      "http://viewer:" + kPassword + "@127.0.0.1:" + std::to_string(unused.port()) + "/x.mjpg";
  HeadlessServer server({"--source", url, "--url-timeout", "1000"});
  EXPECT_EQ(server.process().waitForExit(kPromptly), std::optional<int>(1));
  const std::string error = server.process().standardError();
  // FFmpeg's own line may come first; the program's own is the last.
  const std::size_t lastLine = error.rfind('\n', error.size() - 2);
  const std::string last = error.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
  EXPECT_EQ(harness::countOf(error, "--source"), 1u) << error;
  EXPECT_NE(last.find("--source"), std::string::npos) << error;
  EXPECT_NE(last.find("refused"), std::string::npos) << error;
  EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
}

// A viewer recording what it receives until a signal ends it.
struct RecordingRow {
  std::string name;
  int signal;
};

// GoogleTest finds this by the argument's type and prints the name in its messages, where it would
// otherwise show the row's raw bytes.
void PrintTo(const RecordingRow& row, std::ostream* os) {
  *os << row.name;
}

class ViewerRecording : public testing::TestWithParam<RecordingRow> {};

TEST_P(ViewerRecording, HoldsEveryFrameReceivedAsItCameAtThePaceItCame) {
  constexpr double kRate = 20;
  const TemporaryFolder folder;
  HeadlessServer server({"--source", videoIn(folder, 6, kRate)});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  const std::string recording = folder / "recording.mkv";
  const std::string saved = folder / "saved";
  // The same run both records and saves each image to a file, so the saved files are what the
  // recording is measured against.
  ChildProcess client({FRAMESTREAM_CLIENT, "--headless", "-p", std::to_string(server.port()),
                       "--record", recording, "--save", saved},
                      harness::environmentWithout("DISPLAY"));
  // Forty frames at 20 a second take about two seconds. The folder is tested first because listing
  // one that does not exist throws.
  ASSERT_TRUE(harness::waitUntil(
      [&] { return std::filesystem::exists(saved) && filesIn(saved).size() >= 40; },
      milliseconds(8000)))
      << client.standardError();
  kill(client.pid(), GetParam().signal);
  // The exit has to come before anything is read: only then are the recording finished and the
  // list of saved files final.
  ASSERT_EQ(client.waitForExit(kPromptly), std::optional<int>(0)) << client.standardError();

  const std::vector<std::string> files = filesIn(saved);
  const Probed probed = probe(recording);
  EXPECT_EQ(probed.frames, static_cast<long>(files.size()));
  const auto span = std::filesystem::last_write_time(files.back()) -
                    std::filesystem::last_write_time(files.front());
  // The first and last write times span one interval fewer than there are frames, so the last
  // frame's own time is added: 40 files give 39 x 0.05 + 0.05 = 2 s, with 0.1 s allowed either
  // way.
  const double wall = std::chrono::duration<double>(span).count() + 1 / kRate;
  EXPECT_NEAR(probed.seconds, wall, wall * 0.05);
  const std::vector<Bytearray> played = recordedJpegs(recording, folder);
  ASSERT_EQ(played.size(), files.size());
  // With the counts equal, matching first and last frames show that neither end of the recording
  // was cut off or shifted.
  EXPECT_EQ(played.front(), harness::fileBytes(files.front()));
  EXPECT_EQ(played.back(), harness::fileBytes(files.back()));
}

INSTANTIATE_TEST_SUITE_P(Signals, ViewerRecording,
                         testing::Values(RecordingRow{"Sigterm", SIGTERM},
                                         RecordingRow{"Sigint", SIGINT}));

TEST(ServerRecording, HoldsTheFramesItSentAtThePaceItSentThem) {
  constexpr double kRate = 20;
  const TemporaryFolder folder;
  const std::string images = folder / "images";
  std::filesystem::create_directory(images);
  std::vector<Bytearray> jpegs;
  for (std::size_t n = 0; n < 3; ++n) {
    const std::string name = images + "/image" + std::to_string(n) + ".jpg";
    ASSERT_TRUE(cv::imwrite(name, harness::texturedFrame(kSize, kColours[n])));
    jpegs.push_back(harness::fileBytes(name));
  }
  const std::string recording = folder / "sent.mkv";
  HeadlessServer server(
      {"--source", images, "--passthrough", "--fps", "20", "--record", recording});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  // At 20 frames a second this is about 30 frames; the test asks for 20, to leave time for a slow
  // start. No viewer connects, so the recording cannot depend on one.
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_EQ(server.stop(SIGTERM), std::optional<int>(0)) << server.process().standardError();

  const Probed probed = probe(recording);
  EXPECT_GE(probed.frames, 20);
  // The length is held against the frame count and not the clock: 30 frames should play for 1.5 s,
  // give or take 0.075 s.
  EXPECT_NEAR(probed.seconds, static_cast<double>(probed.frames) / kRate,
              static_cast<double>(probed.frames) / kRate * 0.05);
  const std::vector<Bytearray> played = recordedJpegs(recording, folder);
  ASSERT_EQ(static_cast<long>(played.size()), probed.frames);
  for (const Bytearray& jpeg : played) {
    // Each recorded stream must be one of the three files byte for byte; their order is not
    // checked.
    EXPECT_NE(std::find(jpegs.begin(), jpegs.end(), jpeg), jpegs.end());
  }
}

}  // namespace
