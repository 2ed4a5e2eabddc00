/*
 * Runs the built viewer and server as child processes and judges them from outside: by their
 * output, their exit status and the colour at the centre of the viewer's window. In some tests a
 * raw listener plays the server, so that it can send cut or malformed messages or close at a
 * chosen moment; in others the real server runs beside the viewer. Programs that need a window run
 * under a virtual display owned by the fixture. Tests wait for a program's output line before they
 * look for its window, and poll for colours because images arrive and are painted in their own
 * time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "harness.hpp"
#include "imaging/PackImage.hpp"
#include "jpeg.hpp"

namespace {

using encoding::Bytearray;
using encoding::Packer;
using harness::ChildProcess;
using harness::countOf;
using harness::kPromptly;
using loopback::RawPeer;

constexpr const char* kViewerWindow = "received frame";
// The whole output of a viewer that got its first message and ended in order. Tests wait for the
// thread line in it before they look for the window.
const std::string kConnectedLines = "initialize\nreceive\nthread\nfinalize\n";

// Rows, columns and channels, the same as those of the pictures from imagePayload, so the two
// agree.
Bytearray frameSizePayload() {
  return Packer::pack(encoding::List{480, 640, 3});
}

Bytearray imagePayload(const cv::Scalar& colour) {
  return Packer::pack(cv::Mat(480, 640, CV_8UC3, colour));
}

std::vector<std::string> viewerArguments(std::vector<std::string> options) {
  // The program's path leads the list, and the options follow it.
  options.insert(options.begin(), FRAMESTREAM_CLIENT);
  return options;
}

std::vector<std::string> onPort(int port) {
  return viewerArguments({"--port", std::to_string(port)});
}

// Whether the window comes to show colour (or, with next, the colour after).
bool showsColour(const std::string& window, const cv::Scalar& colour,
                 const std::optional<cv::Scalar>& next = std::nullopt) {
  // The real server can repaint between the moment a test learns the colour and the capture, which
  // is why a caller may allow the next colour as well.
  return harness::waitUntil(
      [&] {
        const cv::Scalar shown = harness::centreColour(harness::capture(window));
        return harness::near(shown, colour) || (next && harness::near(shown, *next));
      },
      kPromptly);
}

// A table of cases, each run under a display of its own.
template <typename Row>
class WithDisplay : public testing::TestWithParam<Row> {
 protected:
  // A member, so the display exists before the test body starts a program and is still there when
  // the body's own child processes are destroyed.
  harness::VirtualDisplay display;
};

// A path through the viewer that ends by itself: its arguments for a fake
// server's port, what that server does with the connection (nothing listens
// when it is empty), and the viewer's standard output and exit status.
struct PathRow {
  std::string name;
  std::function<std::vector<std::string>(int port)> arguments;
  std::function<void(RawPeer&)> serve;
  std::string output;
  int status;
};

void PrintTo(const PathRow& row, std::ostream* os) {
  *os << row.name;
}

class ViewerPath : public WithDisplay<PathRow> {};

TEST_P(ViewerPath, WritesItsLinesAndExits) {
  const PathRow& row = GetParam();
  std::optional<loopback::RawListener> fakeServer;
  // Held until the test ends, so that rows without a server have a port on which nothing listens.
  const loopback::PortReservation unused;
  if (row.serve) {
    // Listening starts before the viewer does, so its connection cannot come too early.
    fakeServer.emplace();
  }
  const int port = fakeServer ? fakeServer->port() : unused.port();
  ChildProcess viewer(row.arguments(port));
  if (fakeServer) {
    // The connection lives only to the end of this block, before the wait for the exit. The row
    // that sends ten bytes calls no close of its own and relies on that.
    RawPeer connection = fakeServer->accept(kPromptly);
    row.serve(connection);
  }
  EXPECT_EQ(viewer.waitForExit(kPromptly), row.status) << viewer.standardError();
  EXPECT_EQ(viewer.standardOutput(), row.output);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewerPath,
    testing::Values(
        // A failure: status 1 (it used to be 0), the lines as they were.
        PathRow{"NoServerListening", onPort, nullptr,
                "initialize\n\nConnection Failed \nreceive\nfinalize\n", 1},
        // Refused before anything starts.
        PathRow{"AddressThatDoesNotResolve",
                [](int port) {
                  // DNS allows 63 characters in a label and this one has 64, so the name cannot
                  // resolve on any machine.
                  return viewerArguments(
                      {"-s", std::string(64, 'a') + ".example", "-p", std::to_string(port)});
                },
                nullptr, "", 1},
        PathRow{"AddressAsAPlainArgument",
                [](int port) {
                  // The server's address has to follow -s. As a bare word it ends the viewer with
                  // status 1 before it prints anything.
                  return viewerArguments({"127.0.0.1", "-p", std::to_string(port)});
                },
                nullptr, "", 1},
        PathRow{"EmptyFirstMessage", onPort,
                [](RawPeer& connection) {
                  // As the first message, an empty one ends the viewer with status 0 and without
                  // the thread line. Later in a connection it is passed over, as
                  // ViewerOfFakeServer shows.
                  connection.sendFrame({});
                  // Waits for the viewer to close first, so the end is its own doing and not an
                  // answer to the server's closing.
                  EXPECT_TRUE(connection.seesEnd(kPromptly));
                },
                "initialize\nreceive\nfinalize\n", 0},
        PathRow{"ServerClosesAfterTheFrameSizeMessage", onPort,
                [](RawPeer& connection) {
                  connection.sendFrame(frameSizePayload());
                  connection.close();
                },
                kConnectedLines, 0},
        PathRow{"ServerByName",
                [](int port) {
                  return viewerArguments({"-s", "localhost", "-p", std::to_string(port)});
                },
                [](RawPeer& connection) {
                  connection.sendFrame(frameSizePayload());
                  connection.close();
                },
                kConnectedLines, 0},
        PathRow{"ServerClosesBeforeTheFrameSizeMessageIsComplete", onPort,
                [](RawPeer& connection) {
                  const Bytearray message = loopback::frame(frameSizePayload());
                  // Ten bytes do not hold the whole message, so the connection ends while the
                  // viewer still waits for the rest. It prints a line about that, yet its status
                  // stays 0.
                  connection.sendAll(Bytearray(message.begin(), message.begin() + 10));
                },
                "initialize\nreceive\nPlantage du serveur et/ou de la connexion\nfinalize\n", 0},
        PathRow{"CommandLineError",
                [](int port) {
                  return viewerArguments({"-z", "-p", std::to_string(port)});
                },
                nullptr, "", 1}),
    [](const testing::TestParamInfo<PathRow>& row) { return row.param.name; });

// The viewer with the real server.
class ViewerOfServer : public testing::Test {
 protected:
  // The steps depend on each other: the server must report its port open before the viewer
  // connects, and the viewer must reach its thread line before its window is looked up. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    server.emplace(std::vector<std::string>{FRAMESTREAM_SERVER, "-p", std::to_string(port)});
    ASSERT_TRUE(server->waitForOutput("port start\n")) << server->standardError();
    serverWindow = harness::findWindow("emitted frame");
    // Moved down by more than a frame's 480 rows before the viewer opens its own window, to keep
    // the two apart.
    harness::moveWindow(serverWindow, 0, 600);
    viewer.emplace(onPort(port));
    ASSERT_TRUE(viewer->waitForOutput("thread\n")) << viewer->standardOutput();
    viewerWindow = harness::findWindow(kViewerWindow);
  }

  // The colour of the server's next repaint, as a raw peer receives it.
  int nextRepaint(RawPeer& peer) {
    // Reads one whole message and compares the picture's mean with the known colours, as JPEG does
    // not keep values exactly. Tests take an index from 0 up as a match.
    const Bytearray payload = peer.receiveFrame(kPromptly);
    const auto [next, value] = Packer::unpack(payload, 0);
    return harness::colourIndex(colours, cv::mean(value.value<cv::Mat>()));
  }

  // The order of the members matters. port is initialised from reservation, so it must come after
  // it, and the display comes first so that it is destroyed last, after both programs.
  harness::VirtualDisplay display;
  const loopback::PortReservation reservation;
  const int port = reservation.port();
  std::optional<ChildProcess> server;
  std::optional<ChildProcess> viewer;
  std::string serverWindow;
  std::string viewerWindow;
  const std::vector<cv::Scalar> colours = harness::seededColours(40);
};

TEST_F(ViewerOfServer, ShowsTheServersColourAndEndsOnXAlone) {
  RawPeer peer(port);
  // Takes the server's first message, 32 bytes with its framing, off the stream. Left there,
  // nextRepaint would try to read it as a picture.
  ASSERT_EQ(peer.receive(32, kPromptly).size(), 32u);
  const int index = nextRepaint(peer);
  ASSERT_GE(index, 0);
  const auto current = static_cast<std::size_t>(index);
  // The viewer may already show the repaint after the one the peer received, so either colour will
  // do.
  EXPECT_TRUE(showsColour(viewerWindow, colours[current], colours[current + 1]));

  // None of these keys may end the viewer, and neither may the upper-case X below.
  for (const char* key : {"a", "Escape", "space"}) {
    harness::sendKey(viewerWindow, key);
  }
  harness::typeUpperCase(viewerWindow, "x");
  // The colour is not needed; receiving another repaint gives the viewer time to act on the keys
  // before the check that it still runs.
  nextRepaint(peer);
  EXPECT_TRUE(viewer->running());

  harness::sendKey(viewerWindow, "x");
  EXPECT_EQ(viewer->waitForExit(kPromptly), 0) << viewer->standardError();
  EXPECT_EQ(viewer->standardOutput(), kConnectedLines);
  // The viewer's leaving must not take the server down with it.
  EXPECT_TRUE(server->running());
}

TEST_F(ViewerOfServer, EndsQuietlyWhenTheServerCloses) {
  // Any of the server's colours will do. The wait makes sure the close meets a viewer that is
  // already showing images.
  EXPECT_TRUE(harness::waitUntil(
      [&] {
        return harness::colourIndex(colours,
                                    harness::centreColour(harness::capture(viewerWindow))) >= 0;
      },
      kPromptly))
      << "no image shown";

  // The key goes to the server's window, so the viewer learns of the end only through its
  // connection.
  harness::sendKey(serverWindow, "x");
  EXPECT_EQ(server->waitForExit(kPromptly), 0);
  EXPECT_EQ(viewer->waitForExit(kPromptly), 0) << viewer->standardError();
  EXPECT_EQ(viewer->standardOutput(), kConnectedLines);
}

// "JP", the packed length, then stream.
Bytearray imageMessageOf(const Bytearray& stream) {
  Bytearray message{'J', 'P'};
  // The length is packed as an int with its type code, so a stream of 7 bytes is preceded by J, P,
  // !, i, 0, 0, 0, 7.
  Packer::packInto(message, static_cast<int>(stream.size()));
  message.insert(message.end(), stream.begin(), stream.end());
  return message;
}

// Messages after the frame size message that the viewer cannot use, each of
// which it reports on a line of its own.
std::vector<Bytearray> unusableMessages() {
  std::vector<unsigned char> huge;
  cv::imencode(".jpeg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)), huge);
  const Bytearray size{0xFF, 0xDC, 0xFF, 0xDC};  // 65500 x 65500 pixels
  // Overwrites the height and width in the header of a valid 8 x 8 JPEG. From the marker's
  // position, 2 marker bytes, 2 length bytes and 1 precision byte come first, hence the 5. The
  // encoder has to write a baseline frame, since findMarker returns the stream's size when the
  // marker is absent.
  std::copy(size.begin(), size.end(),
            huge.begin() + static_cast<std::ptrdiff_t>(findMarker(huge, 0xC0) + 5));
  // Lengths are big-endian and signed: 0xFFFFFFFB is -5, and 0x000003E8 is 1000 where only 3 bytes
  // follow.
  return {
      Packer::pack(7),                                        // not an image
      frameSizePayload(),                                     // a frame size message again
      {'z', 'z', 0, 0, 0, 0},                                 // no codec has this code
      {'J'},                                                  // a cut type code
      {'J', 'P', '!', 'i', 0, 0},                             // a cut length
      {'J', 'P', '!', 's', 0, 0, 0, 1, 'x'},                  // a length that is no int
      {'J', 'P', '!', 'i', 0xFF, 0xFF, 0xFF, 0xFB, 1, 2, 3},  // a negative length
      {'J', 'P', '!', 'i', 0x00, 0x00, 0x03, 0xE8, 1, 2, 3},  // a length past the end
      imageMessageOf({'n', 'o', ' ', 'j', 'p', 'e', 'g'}),    // a stream that does not decode
      imageMessageOf(huge),                                   // an image too large
  };
}

// The viewer's first message, and whether it is a frame size message.
struct FirstMessageRow {
  std::string name;
  Bytearray message;
  // Decides the expected count of reports: an unusable first message adds one to those for the
  // later messages.
  bool usable;
};

void PrintTo(const FirstMessageRow& row, std::ostream* os) {
  *os << row.name;
}

class ViewerOfFakeServer : public WithDisplay<FirstMessageRow> {};

TEST_P(ViewerOfFakeServer, IgnoresUnusableMessagesAndShowsTheNextGoodImage) {
  const FirstMessageRow& row = GetParam();
  const loopback::RawListener fakeServer;
  ChildProcess viewer(onPort(fakeServer.port()));
  std::optional<RawPeer> connection(fakeServer.accept(kPromptly));
  connection->sendFrame(row.message);
  // The thread line comes whether or not the first message was usable, so this wait fits each row.
  ASSERT_TRUE(viewer.waitForOutput("thread\n")) << viewer.standardOutput();
  const std::string window = harness::findWindow(kViewerWindow);
  // The two colours lie far apart in each channel, so one cannot pass for the other after JPEG's
  // losses.
  const cv::Scalar before(200, 30, 90);
  const cv::Scalar after(20, 220, 140);
  connection->sendFrame(imagePayload(before));
  EXPECT_TRUE(showsColour(window, before));

  const std::vector<Bytearray> unusable = unusableMessages();
  // Sent apart from the list because an empty message is passed over without a line and must not
  // count below.
  connection->sendFrame({});
  for (const Bytearray& message : unusable) {
    connection->sendFrame(message);
  }
  connection->sendFrame(imagePayload(after));
  // Messages arrive in order, so once this colour shows, those before it have been read and their
  // reports can be counted.
  EXPECT_TRUE(showsColour(window, after));
  EXPECT_TRUE(viewer.running());
  // The list holds ten messages, so ten reports are due after a usable first message and eleven
  // after any other.
  EXPECT_EQ(countOf(viewer.standardError(), "ignored a message"),
            unusable.size() + (row.usable ? 0 : 1))
      << viewer.standardError();

  // Ends the server's side of the connection, which the viewer takes as a normal end with status
  // 0.
  connection.reset();
  EXPECT_EQ(viewer.waitForExit(kPromptly), 0) << viewer.standardError();
  EXPECT_EQ(viewer.standardOutput(), kConnectedLines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewerOfFakeServer,
    testing::Values(FirstMessageRow{"FrameSizeMessage", frameSizePayload(), true},
                    FirstMessageRow{"PackedInt", Packer::pack(480), false},
                    FirstMessageRow{"UnknownCode", {'?', '?', 1, 2, 3}, false},
                    FirstMessageRow{"ListCutShort", {'!', '[', '!', 'i', 0, 0, 0, 3}, false}),
    [](const testing::TestParamInfo<FirstMessageRow>& row) { return row.param.name; });

// Without a display, each program says so on one line, with the way to go
// without one, and ends with status 1 instead of aborting in the window back
// end.
class WithoutDisplay : public testing::TestWithParam<const char*> {};

TEST_P(WithoutDisplay, SaysSoAndExitsWithStatusOne) {
  // DISPLAY is taken out of the child's environment only, and the program gets no options, so it
  // tries to open a window.
  ChildProcess program({GetParam()}, harness::environmentWithout("DISPLAY"));
  EXPECT_EQ(program.waitForExit(kPromptly), 1);
  EXPECT_EQ(program.standardOutput(), "");
  const std::string error = program.standardError();
  EXPECT_NE(error.find("cannot open the display"), std::string::npos) << error;
  EXPECT_NE(error.find("--headless runs without a window\n"), std::string::npos) << error;
  // A single newline means the cause and the advice share one line and nothing else was written
  // after them.
  EXPECT_EQ(countOf(error, "\n"), 1u) << error;
}

INSTANTIATE_TEST_SUITE_P(Programs, WithoutDisplay,
                         testing::Values(FRAMESTREAM_SERVER, FRAMESTREAM_CLIENT));

}  // namespace
