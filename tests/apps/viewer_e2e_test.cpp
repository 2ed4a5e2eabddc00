// The viewer's options for real use: reconnecting, the wait for the frame
// size message, and saving what it receives.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "encoding/pack.hpp"
#include "harness.hpp"
#include "imaging/PackImage.hpp"

namespace {

using encoding::Bytearray;
using encoding::Packer;
using harness::ChildProcess;
using harness::countOf;
using harness::HeadlessServer;
using harness::kPromptly;
using harness::TemporaryFolder;
using loopback::RawPeer;
using std::chrono::milliseconds;

// Runs the viewer program against the real server and against listeners that the test plays
// itself, and checks its reconnecting, its wait for the frame size message and its saved files.
// The words it prints serve as a trace: "initialize" for each attempt to connect, and "thread"
// only once the frame size message has come. A test that plays the server accepts the connection,
// sends the frame size message first and then image messages. Log lines and saved files are
// compared after the viewer has exited, when they no longer change.
const std::string kConnectedLines = "initialize\nreceive\nthread\nfinalize\n";
// The viewer's waits as these tests set them, in place of 3 s for the frame
// size message and 0.1 s doubling to 2 s between attempts.
constexpr milliseconds kFrameSizeWait{300};
constexpr milliseconds kFirstPause{20};
// Here 20 x 20 ms = 400 ms, the same proportion as 2 s to 0.1 s.
constexpr int kPauseGrowth = 20;  // the longest pause, in first pauses
const std::vector<std::string> kShortWaits{
    "--test-frame-size-wait-ms", std::to_string(kFrameSizeWait.count()),
    "--test-reconnect-pause-ms", std::to_string(kFirstPause.count())};

std::vector<std::string> viewer(int port, const std::vector<std::string>& options) {
  std::vector<std::string> argv{FRAMESTREAM_CLIENT, "-p", std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// The viewer's command line, with the tests' short waits.
std::vector<std::string> hastyViewer(int port, const std::vector<std::string>& options) {
  // The short waits go in ahead of the test's own options.
  std::vector<std::string> argv = viewer(port, kShortWaits);
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// Counts the tries so far, failed ones included, so the number grows while no server is there.
std::size_t attempts(const ChildProcess& client) {
  return countOf(client.standardOutput(), "initialize\n");
}

// An image file of one colour for a server's --source.
std::string imageFile(const TemporaryFolder& folder, const std::string& name, cv::Size size,
                      const cv::Scalar& colour) {
  const std::string path = folder / name;
  EXPECT_TRUE(cv::imwrite(path, cv::Mat(size, CV_8UC3, colour)));
  return path;
}

// Polls screenshots of the window until the centre is close to colour. It is near and not equal
// because the image has been through JPEG on its way.
bool windowShows(const std::string& window, const cv::Scalar& colour, milliseconds limit) {
  return harness::waitUntil(
      [&] { return harness::near(harness::centreColour(harness::capture(window)), colour); },
      limit);
}

TEST(ViewerReconnect, KeepsItsWindowWhileTheServerIsGoneAndShowsTheNewServersFrames) {
  // Declared first and so destroyed last, after the viewer that draws on it.
  const harness::VirtualDisplay display;
  const TemporaryFolder folder;
  const cv::Scalar firstColour(40, 200, 40);
  const cv::Scalar secondColour(200, 40, 160);
  // Holds one port for both servers, since the viewer is given a single port and must find the
  // second server there.
  const loopback::PortReservation reservation;
  std::optional<HeadlessServer> server;
  server.emplace(
      std::vector<std::string>{"--source", imageFile(folder, "first.png", {320, 240}, firstColour),
                               "--fps", "10"},
      reservation.port());
  ASSERT_TRUE(server->started()) << server->process().standardError();
  ChildProcess client(hastyViewer(reservation.port(), {"--reconnect"}));
  // The window is looked up once and used to the end. That the second server's colour appears in
  // this same window shows it was kept, not closed and opened again.
  const std::string window = harness::findWindow("received frame");
  EXPECT_TRUE(windowShows(window, firstColour, kPromptly));

  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_TRUE(harness::waitUntil(
      [&] { return client.standardError().find("lost the connection") != std::string::npos; },
      kPromptly))
      << client.standardError();
  // Gone for longer than the longest pause (the pauses 1, 2, 4, 8, 16 and 20
  // times the first come before the seventh attempt): it keeps trying, and
  // its window.
  const std::size_t before = attempts(client);
  // The six pauses named above add up to 51 first pauses, 51 x 20 ms = 1020 ms. The count is taken
  // after the loss was reported, so the attempt that first connected is not among the seven.
  EXPECT_TRUE(harness::waitUntil([&] { return attempts(client) >= before + 7; }, kPromptly))
      << client.standardOutput();
  EXPECT_TRUE(client.running());
  EXPECT_TRUE(windowShows(window, firstColour, kPromptly));
  // The loss is reported once; the failed attempts after it add no lines of their own.
  EXPECT_EQ(countOf(client.standardError(), "client: "), 1u) << client.standardError();

  // Another size: the new frame size message replaces the old one.
  server.emplace(
      std::vector<std::string>{
          "--source", imageFile(folder, "second.png", {200, 300}, secondColour), "--fps", "10"},
      reservation.port());
  ASSERT_TRUE(server->started()) << server->process().standardError();
  EXPECT_TRUE(windowShows(window, secondColour, kPromptly));
  EXPECT_TRUE(client.running());

  // The viewer is ended the way a user would, by a key in its window, which also shows that the
  // window still takes input after reconnecting.
  harness::sendKey(window, "x");
  EXPECT_EQ(client.waitForExit(kPromptly), 0) << client.standardError();
  const std::string output = client.standardOutput();
  // Two connections got as far as the frame size message, one to each server, however many
  // attempts lay between them.
  EXPECT_EQ(countOf(output, "thread\n"), 2u) << output;
  // Only the end is compared, as the number of attempts before it varies. The output must be at
  // least this long, or the subtraction wraps round and substr throws.
  EXPECT_EQ(output.substr(output.size() - std::string("thread\nfinalize\n").size()),
            "thread\nfinalize\n");
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

TEST(ViewerReconnect, HeadlessConnectsOnceAServerStartsAfterIt) {
  const TemporaryFolder folder;
  const loopback::PortReservation reservation;
  ChildProcess client(
      hastyViewer(reservation.port(), {"--reconnect", "--headless", "--save", folder / "saved"}),
      harness::environmentWithout("DISPLAY"));
  // The server is started only after a failed attempt has been reported, so the connection that
  // follows must come from a later try.
  EXPECT_TRUE(harness::waitUntil(
      [&] { return client.standardError().find("cannot connect") != std::string::npos; },
      kPromptly));
  HeadlessServer server(
      {"--source", imageFile(folder, "one.png", {64, 48}, cv::Scalar(1, 2, 3)), "--fps", "10"},
      reservation.port());
  ASSERT_TRUE(server.started());
  // A saved first frame shows that the viewer not only connected but received an image.
  EXPECT_TRUE(harness::waitUntil(
      [&] { return std::filesystem::exists(folder / "saved/frame-000001.jpg"); }, kPromptly));
  kill(client.pid(), SIGTERM);
  EXPECT_EQ(client.waitForExit(kPromptly), 0) << client.standardError();
  // Cuts from the last "receive", because the earlier, failed attempts print an unknown number of
  // lines before it.
  EXPECT_EQ(client.standardOutput().substr(client.standardOutput().rfind("receive\n")),
            "receive\nthread\nfinalize\n");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A server that accepts each attempt and closes it at once: the time
// between two accepts is the pause between two attempts.
TEST(ViewerReconnect, PausesDoubleFromTheFirstUpToTwentyTimesIt) {
  const loopback::RawListener closingServer;
  ChildProcess client(hastyViewer(closingServer.port(), {"--reconnect", "--headless"}),
                      harness::environmentWithout("DISPLAY"));
  std::vector<std::chrono::steady_clock::time_point> accepted;
  for (int n = 0; n < 9; ++n) {
    // The time is taken just after the close, so each gap runs from one closed connection to the
    // next accepted one.
    closingServer.accept(kPromptly).close();
    accepted.push_back(std::chrono::steady_clock::now());
  }
  kill(client.pid(), SIGTERM);
  EXPECT_EQ(client.waitForExit(kPromptly), 0) << client.standardError();
  const milliseconds longest = kFirstPause * kPauseGrowth;
  milliseconds pause = kFirstPause;
  // Nine accepts give eight gaps, expected at 20, 40, 80, 160, 320, 400, 400 and 400 ms; the step
  // after 320 is cut from 640 to 400.
  for (std::size_t n = 1; n < accepted.size(); ++n) {
    const auto gap = accepted[n] - accepted[n - 1];
    // Never shorter than the pause, allowing for when the test saw the
    // accept; at the longest, well short of the next doubling.
    EXPECT_GE(gap, pause * 3 / 4) << "before attempt " << n;
    // Only the longest pause has an upper bound, 800 ms. For the short ones a busy machine could
    // add more than the pause itself.
    if (pause == longest) {
      EXPECT_LT(gap, longest * 2) << "before attempt " << n;
    }
    pause = std::min(pause * 2, longest);
  }
  // Guards the test itself: with too few accepts the loop would end before the bound above had
  // been tried.
  EXPECT_EQ(pause, longest) << "the test did not reach the longest pause";
  const std::string output = client.standardOutput();
  EXPECT_EQ(output.substr(output.size() - std::string("finalize\n").size()), "finalize\n");
  EXPECT_EQ(countOf(client.standardError(), "client: "), 1u) << client.standardError();
}

// A server that accepts the connection and sends nothing.
TEST(ViewerWaitsForTheFrameSizeMessage, AtMostItsTimeThenSaysSoAndExitsWithStatusOne) {
  // This viewer runs without --headless, so it needs a display even though it never gets a frame
  // to show.
  const harness::VirtualDisplay display;
  const loopback::RawListener silentServer;
  ChildProcess client(hastyViewer(silentServer.port(), {}));
  // Held in a variable so that the connection stays open; if it closed, the viewer would see a
  // lost connection and not a silent server.
  const RawPeer connection = silentServer.accept(kPromptly);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.waitForExit(kFrameSizeWait + kPromptly), 1);
  // The clock starts when the test has seen the accept, which may be a little after the viewer
  // began to wait, so 250 ms is enough.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kFrameSizeWait - milliseconds(50));
  // There is no "thread" line, since the frame size message never came.
  EXPECT_EQ(client.standardOutput(), "initialize\nreceive\nfinalize\n");
  const std::string error = client.standardError();
  EXPECT_NE(error.find("no frame size message"), std::string::npos) << error;
  EXPECT_NE(error.find("within 300 ms"), std::string::npos) << error;
  EXPECT_EQ(countOf(error, "\n"), 1u) << error;
}

TEST(ViewerWaitsForTheFrameSizeMessage, AndWithReconnectTriesAgain) {
  const loopback::RawListener silentServer;
  ChildProcess client(hastyViewer(silentServer.port(), {"--reconnect", "--headless"}),
                      harness::environmentWithout("DISPLAY"));
  const RawPeer first = silentServer.accept(kPromptly);
  // The first connection is still open, so a second one can only mean that the viewer gave up
  // waiting by itself. The limit therefore includes one full wait.
  const RawPeer second = silentServer.accept(kFrameSizeWait + kPromptly);
  EXPECT_TRUE(client.running());
  EXPECT_NE(client.standardError().find("no frame size message"), std::string::npos);
  kill(client.pid(), SIGINT);
  // The signal finds the viewer waiting on the second connection. With --reconnect it ends with 0
  // although no frame ever came, where the viewer without it ends with 1.
  EXPECT_EQ(client.waitForExit(kFrameSizeWait + kPromptly), 0) << client.standardError();
}

// What a saving viewer finds in its folder, and keeps.
struct SaveRow {
  std::string name;
  std::vector<std::string> options;
  std::vector<int> earlier;  // numbers of files in the folder before the run
  std::map<int, int> kept;   // file number: the index of the image it holds
};

void PrintTo(const SaveRow& row, std::ostream* os) {
  *os << row.name;
}

// Number 7 gives "frame-000007.jpg". The tests look for files by this name, so it has to follow
// the viewer's own naming.
std::string savedName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "frame-%06d.jpg", number);
  return name;
}

// A JPEG stream as no encoder of the viewer's would write it: baseline, at a
// quality that n sets.
Bytearray savedStream(int n) {
  std::vector<unsigned char> jpeg;
  // The quality runs from 30 for n = 0 to 90 for n = 4, and the blue from 0 to 200, so no two
  // streams are alike. The same n must give the same bytes each time, because the last test makes
  // a stream again to compare it.
  cv::imencode(".jpg", harness::texturedFrame({64, 48}, cv::Scalar(n * 50, 0, 0), n), jpeg,
               {cv::IMWRITE_JPEG_QUALITY, 30 + n * 15});
  return Bytearray(jpeg.begin(), jpeg.end());
}

// Two marking letters, the stream's length as Packer writes an int, then the stream itself,
// unchanged.
Bytearray imageMessageOf(const Bytearray& jpeg) {
  Bytearray message{'J', 'P'};
  Packer::packInto(message, static_cast<int>(jpeg.size()));
  message.insert(message.end(), jpeg.begin(), jpeg.end());
  return message;
}

class ViewerSave : public testing::TestWithParam<SaveRow> {};

TEST_P(ViewerSave, WritesEachImageAsReceivedAndKeepsTheNewest) {
  const SaveRow& row = GetParam();
  const TemporaryFolder folder;
  for (const int number : row.earlier) {
    // The earlier files are left empty, as only their names and numbers matter here.
    std::FILE* file = std::fopen((folder / savedName(number)).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  const loopback::RawListener fakeServer;
  std::vector<std::string> options{"--headless", "--save", folder.path()};
  options.insert(options.end(), row.options.begin(), row.options.end());
  ChildProcess client(viewer(fakeServer.port(), options), harness::environmentWithout("DISPLAY"));
  const RawPeer connection = fakeServer.accept(kPromptly);
  // Rows come first: 48 x 64 is the size of the 64 wide and 48 high images that follow.
  connection.sendFrame(Packer::pack(encoding::List{48, 64, 3}));
  std::vector<Bytearray> streams;
  for (int n = 0; n < 5; ++n) {
    streams.push_back(savedStream(n));
    connection.sendFrame(imageMessageOf(streams.back()));
  }
  // A map is sorted by key, so its last entry is the highest number and the last file to be
  // written.
  const int last = row.kept.rbegin()->first;
  EXPECT_TRUE(harness::waitUntil([&] { return std::filesystem::exists(folder / savedName(last)); },
                                 kPromptly));
  kill(client.pid(), SIGTERM);
  EXPECT_EQ(client.waitForExit(kPromptly), 0) << client.standardError();
  EXPECT_EQ(client.standardOutput(), kConnectedLines);

  std::map<std::string, Bytearray> found;
  // Listed after the exit, since older files may still be on their way out when the newest one
  // appears.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    found.emplace(entry.path().filename().string(), harness::fileBytes(entry.path().string()));
  }
  std::map<std::string, Bytearray> expected;
  for (const auto& [number, image] : row.kept) {
    expected.emplace(savedName(number), streams[static_cast<std::size_t>(image)]);
  }
  // Comparing whole maps catches a missing file, one too many and wrong bytes alike.
  EXPECT_EQ(found, expected);
}

// Image 0 takes the number after the highest one found. With files 2 and 7 there, the five images
// become 8 to 12, and "--keep 3" leaves 10, 11 and 12 with images 2, 3 and 4, while 2, 7, 8 and 9
// go.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewerSave,
    testing::Values(
        SaveRow{"KeepsAll", {}, {}, {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}}},
        SaveRow{"KeepsTheNewestTwo", {"--keep", "2"}, {}, {{4, 3}, {5, 4}}},
        // Earlier files are neither overwritten nor spared.
        SaveRow{"GoesOnAfterEarlierFiles", {"--keep", "3"}, {2, 7}, {{10, 2}, {11, 3}, {12, 4}}}),
    [](const testing::TestParamInfo<SaveRow>& row) { return row.param.name; });

TEST(ViewerSaveFolder, IsMadeAgainWhenItHasGoneWithOneLine) {
  const TemporaryFolder folder;
  const std::string saved = folder / "saved";
  const loopback::RawListener fakeServer;
  ChildProcess client(viewer(fakeServer.port(), {"--headless", "--save", saved}),
                      harness::environmentWithout("DISPLAY"));
  const RawPeer connection = fakeServer.accept(kPromptly);
  connection.sendFrame(Packer::pack(encoding::List{48, 64, 3}));
  connection.sendFrame(imageMessageOf(savedStream(0)));
  // The folder must have been made and used once before it is removed, or the test would only see
  // it being made for the first time.
  ASSERT_TRUE(harness::waitUntil(
      [&] { return std::filesystem::exists(saved + "/" + savedName(1)); }, kPromptly));
  std::filesystem::remove_all(saved);
  for (int n = 1; n < 4; ++n) {
    connection.sendFrame(imageMessageOf(savedStream(n)));
  }
  // The numbers go on although the folder is new: images 1 to 3 become files 2 to 4.
  EXPECT_TRUE(harness::waitUntil(
      [&] { return std::filesystem::exists(saved + "/" + savedName(4)); }, kPromptly));
  kill(client.pid(), SIGTERM);
  EXPECT_EQ(client.waitForExit(kPromptly), 0);
  // The whole of the error output is compared, so the three images sent after the removal may
  // cause this one line and no other.
  EXPECT_EQ(client.standardError(), "client: the folder " + saved + " was gone; made it again\n");
  EXPECT_EQ(harness::fileBytes(saved + "/" + savedName(4)), savedStream(3));
}

}  // namespace
