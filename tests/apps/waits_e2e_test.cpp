// The viewer's waits: SIGINT, SIGTERM and x end each of them at once with
// status 0; a silent server ends the connection after --frame-timeout; a
// connect that hangs fails after --connect-timeout; the server named by a
// name or an IPv6 literal. Everything on loopback: a connect hangs on a
// listener whose backlog is full.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "harness.hpp"

namespace {

using harness::ChildProcess;
using harness::kPromptly;
using loopback::RawListener;
using loopback::RawPeer;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kConnectedLines = "initialize\nreceive\nthread\nfinalize\n";

loopback::Bytes frameSizePayload() {
  return encoding::Packer::pack(encoding::List{480, 640, 3});
}

std::vector<std::string> viewer(int port, std::vector<std::string> options) {
  options.insert(options.begin(), {FRAMESTREAM_CLIENT, "-p", std::to_string(port)});
  return options;
}

// What the viewer waits for when the user asks it to end.
enum class Waiting { Connect, FrameSize, Frames, ReconnectPause };

// A peer that keeps the viewer in one of its waits.
class Peer {
 public:
  explicit Peer(Waiting waiting) : _waiting(waiting) {
    if (waiting == Waiting::Connect) {
      _hanging.emplace();
    } else if (waiting != Waiting::ReconnectPause) {
      _listener.emplace();
    }
  }
  int port() const {
    if (_hanging) {
      return _hanging->port();
    }
    return _listener ? _listener->port() : _refusing.port();
  }
  // Plays the server's part until the viewer is in its wait.
  void bringToTheWait(const ChildProcess& client) {
    switch (_waiting) {
      case Waiting::Connect:
        ASSERT_TRUE(client.waitForOutput("initialize\n"));
        std::this_thread::sleep_for(milliseconds(200));  // into the connect
        break;
      case Waiting::FrameSize:
        _connection = _listener->accept(kPromptly);
        ASSERT_TRUE(client.waitForOutput("receive\n"));
        break;
      case Waiting::Frames:
        _connection = _listener->accept(kPromptly);
        _connection.sendFrame(frameSizePayload());
        ASSERT_TRUE(client.waitForOutput("thread\n"));
        break;
      case Waiting::ReconnectPause:
        ASSERT_TRUE(loopback::waitUntil(
            [&] { return client.standardError().find("trying again") != std::string::npos; },
            kPromptly));
        break;
    }
  }

 private:
  Waiting _waiting;
  std::optional<loopback::FullListener> _hanging;
  std::optional<RawListener> _listener;
  loopback::PortReservation _refusing;
  RawPeer _connection;
};

struct InterruptRow {
  std::string name;
  Waiting waiting;
  bool headless;
  std::string how;  // "SIGINT", "SIGTERM" or "x"
};

void PrintTo(const InterruptRow& row, std::ostream* os) {
  *os << row.name;
}

class ViewerInterrupted : public testing::TestWithParam<InterruptRow> {
 protected:
  harness::VirtualDisplay display;
};

// The waits are long (a connect of an hour, a frame size wait and a pause
// of a minute), so that only the request can end them; the time from the
// request to the end is printed.
TEST_P(ViewerInterrupted, EndsWithStatusZero) {
  const InterruptRow& row = GetParam();
  Peer peer(row.waiting);
  std::vector<std::string> options{"--connect-timeout",         "3600",
                                   "--test-frame-size-wait-ms", "60000",
                                   "--test-reconnect-pause-ms", "60000"};
  if (row.waiting == Waiting::ReconnectPause) {
    options.push_back("--reconnect");
  }
  if (row.headless) {
    options.push_back("--headless");
  }
  ChildProcess client(viewer(peer.port(), options));
  peer.bringToTheWait(client);
  if (HasFatalFailure()) {
    return;
  }
  std::string window;
  if (!row.headless) {
    // A key reaches the window once it is on the screen; a signal is timed
    // from then on too, not from the window toolkit's start.
    window = harness::findWindow("received frame");
    ASSERT_TRUE(loopback::waitUntil([&] { return !harness::capture(window).empty(); }, kPromptly));
  }
  const auto asked = steady_clock::now();
  if (row.how == "x") {
    harness::sendKey(window, "x");
  } else {
    kill(client.pid(), row.how == "SIGINT" ? SIGINT : SIGTERM);
  }
  EXPECT_EQ(client.waitForExit(kPromptly), 0) << client.standardError();
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked);
  std::cout << "[ measured ] " << row.name << ": " << took.count() << " ms from " << row.how
            << " to the end" << std::endl;
  EXPECT_EQ(client.standardOutput().substr(client.standardOutput().size() - 9), "finalize\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ViewerInterrupted,
    testing::Values(InterruptRow{"ConnectHeadlessSigint", Waiting::Connect, true, "SIGINT"},
                    InterruptRow{"ConnectHeadlessSigterm", Waiting::Connect, true, "SIGTERM"},
                    InterruptRow{"ConnectWindowSigint", Waiting::Connect, false, "SIGINT"},
                    InterruptRow{"ConnectWindowX", Waiting::Connect, false, "x"},
                    InterruptRow{"FrameSizeHeadlessSigint", Waiting::FrameSize, true, "SIGINT"},
                    InterruptRow{"FrameSizeWindowSigint", Waiting::FrameSize, false, "SIGINT"},
                    InterruptRow{"FrameSizeWindowX", Waiting::FrameSize, false, "x"},
                    InterruptRow{"FramesHeadlessSigint", Waiting::Frames, true, "SIGINT"},
                    InterruptRow{"FramesWindowSigint", Waiting::Frames, false, "SIGINT"},
                    InterruptRow{"ReconnectPauseHeadlessSigint", Waiting::ReconnectPause, true,
                                 "SIGINT"},
                    InterruptRow{"ReconnectPauseWindowX", Waiting::ReconnectPause, false, "x"}),
    [](const testing::TestParamInfo<InterruptRow>& row) { return row.param.name; });

TEST(ViewerConnectTimeout, AConnectThatHangsFailsAfterItWithStatusOne) {
  const loopback::FullListener hanging;
  ChildProcess client(viewer(hanging.port(), {"--headless", "--connect-timeout", "1"}));
  const auto start = steady_clock::now();
  EXPECT_EQ(client.waitForExit(milliseconds(1000) + kPromptly), 1);
  EXPECT_GE(steady_clock::now() - start, milliseconds(900));
  EXPECT_EQ(client.standardOutput(), "initialize\n\nConnection Failed \nreceive\nfinalize\n");
}

// A server that accepts, sends the frame size message, then nothing.
TEST(ViewerFrameTimeout, ASilentServerEndsTheConnectionOrWithReconnectAnotherAttempt) {
  for (const bool reconnect : {false, true}) {
    const RawListener silent;
    std::vector<std::string> options{"--headless", "--frame-timeout", "1",
                                     "--test-reconnect-pause-ms", "20"};
    if (reconnect) {
      options.push_back("--reconnect");
    }
    ChildProcess client(viewer(silent.port(), options));
    RawPeer first = silent.accept(kPromptly);
    first.sendFrame(frameSizePayload());
    const std::string line = "client: no message from 127.0.0.1:" + std::to_string(silent.port()) +
                             " for 1 s (--frame-timeout); ending the connection\n";
    if (!reconnect) {
      EXPECT_EQ(client.waitForExit(milliseconds(1000) + kPromptly), 1);
      EXPECT_EQ(client.standardError(), line);
      EXPECT_EQ(client.standardOutput(), kConnectedLines);
      continue;
    }
    RawPeer second = silent.accept(milliseconds(1000) + kPromptly);
    EXPECT_NE(client.standardError().find(line), std::string::npos) << client.standardError();
    kill(client.pid(), SIGTERM);
    EXPECT_EQ(client.waitForExit(kPromptly), 0);
  }
}

struct AddressRow {
  std::string name;
  std::string address;
  int family;         // of the server; 0: none, the address is refused
  std::string error;  // the line on stderr when refused
};

void PrintTo(const AddressRow& row, std::ostream* os) {
  *os << row.name;
}

class ViewerAddress : public testing::TestWithParam<AddressRow> {};

TEST_P(ViewerAddress, ConnectsToANameOrALiteralOrRefusesWithOneLine) {
  const AddressRow& row = GetParam();
  std::optional<RawListener> server;
  if (row.family != 0) {
    server.emplace(16, row.family);
  }
  ChildProcess client(viewer(server ? server->port() : 12345, {"--headless", "-s", row.address}));
  if (!server) {
    EXPECT_EQ(client.waitForExit(kPromptly), 1);
    EXPECT_EQ(client.standardError(), row.error);
    EXPECT_EQ(client.standardOutput(), "");
    return;
  }
  RawPeer connection = server->accept(kPromptly);
  connection.sendFrame(frameSizePayload());
  ASSERT_TRUE(client.waitForOutput("thread\n"));
  connection.close();
  EXPECT_EQ(client.waitForExit(kPromptly), 0) << client.standardError();
  EXPECT_EQ(client.standardOutput(), kConnectedLines);
}

// A label longer than 63 bytes is refused by the resolver library without a
// query; text that can only be a literal is never looked up.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewerAddress,
    testing::Values(AddressRow{"DottedIPv4", "127.0.0.1", AF_INET, ""},
                    AddressRow{"Localhost", "localhost", AF_INET, ""},
                    AddressRow{"IPv6Literal", "::1", AF_INET6, ""},
                    AddressRow{"IPv6LiteralInBrackets", "[::1]", AF_INET6, ""},
                    AddressRow{"NameThatDoesNotResolve", std::string(64, 'a') + ".example", 0,
                               "client: cannot resolve " + std::string(64, 'a') +
                                   ".example: Name or service not known\n"},
                    AddressRow{"BadIPv4Literal", "127.0.0.300", 0,
                               "client: cannot resolve 127.0.0.300: not an IPv4 or IPv6 address\n"},
                    AddressRow{"BadIPv6Literal", "::1::", 0,
                               "client: cannot resolve ::1::: not an IPv4 or IPv6 address\n"}),
    [](const testing::TestParamInfo<AddressRow>& row) { return row.param.name; });

// A name with an IPv6 and an IPv4 address, from a hosts file of the test's
// own in a mount namespace of the viewer's own (no lookup leaves the
// machine): nothing listens on the first, the viewer goes on to the second.
TEST(ViewerAddressOrder, TriesEachAddressOfANameInTurn) {
  const harness::TemporaryFolder folder;
  const std::string hosts = folder / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 twofold\n127.0.0.1 twofold\n";
  const RawListener ipv4Only;
  ChildProcess client({"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                       hosts, FRAMESTREAM_CLIENT, "--headless", "-s", "twofold", "-p",
                       std::to_string(ipv4Only.port())});
  std::optional<RawPeer> connection;
  try {
    connection = ipv4Only.accept(kPromptly);
  } catch (const std::runtime_error&) {
    client.waitForExit(kPromptly);
    GTEST_SKIP() << "no mount namespace here: " << client.standardError();
  }
  connection->sendFrame(frameSizePayload());
  ASSERT_TRUE(client.waitForOutput("thread\n")) << client.standardOutput();
  connection->close();
  EXPECT_EQ(client.waitForExit(kPromptly), 0) << client.standardError();
  EXPECT_EQ(client.standardOutput(), kConnectedLines);
}

}  // namespace
