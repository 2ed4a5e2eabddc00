// What the HTTP side does for slow and crafted clients: kept connections and
// pipelined requests, the Host check of a loopback bind, request heads that
// must arrive within their deadline, and the limit of connections per
// address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frames.hpp"
#include "http/HttpServer.hpp"
#include "http_client.hpp"
#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using httpclient::ResponseReader;
using loopback::RawPeer;

// Given to getRequest where several requests share a connection; the single request in the
// per-address test leaves it out.
const std::string kKeepAlive = "keep-alive";

// One frame is published before the server is handed out, so /snapshot.jpg has an image from the
// first request on.
std::unique_ptr<http::HttpServer> serverWith(const http::HttpSettings& settings) {
  auto server =
      std::make_unique<http::HttpServer>(settings, http::StreamDescription{"limits", 640, 480},
                                         [] { return std::vector<networking::ViewerStats>{}; });
  server->publish(frames::colourMessage(cv::Scalar(0, 0, 255)));
  return server;
}

void send(const RawPeer& peer, const std::string& text) {
  peer.sendAll(loopback::Bytes(text.begin(), text.end()));
}

TEST(HttpKeepAlive, AnswersEveryOrdinaryRequestOnOneConnection) {
  const auto server = serverWith({});
  const RawPeer peer(server->port());
  // One reader serves the whole connection. nextResponse() at the end of a round has to come
  // before the next readHead().
  ResponseReader reader(peer);
  for (const std::string path : {"/state", "/metrics", "/snapshot.jpg", "/", "/nothing"}) {
    SCOPED_TRACE(path);
    send(peer, httpclient::getRequest(path, kKeepAlive));
    reader.readHead();
    reader.readToEnd();
    EXPECT_EQ(reader.status, path == "/nothing" ? 404 : 200);
    // HTTP/1.1 keeps a connection open unless told otherwise, so a missing header passes too and
    // only "close" is wrong.
    EXPECT_NE(httpclient::lowerCase(reader.headers["connection"]), "close");
    // On a connection that stays open the length is what marks the end of the body, so it has to
    // match exactly.
    EXPECT_EQ(reader.body.size(), std::stoul(reader.headers["content-length"]));
    reader.nextResponse();
  }
}

// All 50 requests (10 rounds of 5) are sent before any response is read. The 404 sits in the
// middle of a round, so it must not end the connection either.
TEST(HttpKeepAlive, AnswersPipelinedRequestsInOrder) {
  const auto server = serverWith({});
  const std::vector<std::pair<std::string, int>> requests{
      {"/state", 200}, {"/metrics", 200}, {"/nothing", 404}, {"/snapshot.jpg", 200}, {"/", 200}};
  std::string all;
  for (int round = 0; round < 10; ++round) {
    for (const auto& [path, status] : requests) {
      all += httpclient::getRequest(path, kKeepAlive);
    }
  }
  const RawPeer peer(server->port());
  send(peer, all);
  ResponseReader reader(peer);
  for (int n = 0; n < 50; ++n) {
    // Responses carry no request number, so the position decides: response 7 belongs to entry 7 %
    // 5 = 2, "/nothing".
    const auto& [path, status] = requests[static_cast<std::size_t>(n) % requests.size()];
    SCOPED_TRACE("response " + std::to_string(n) + " for " + path);
    reader.readHead();
    reader.readToEnd();
    EXPECT_EQ(reader.status, status);
    // Four of the five paths answer 200, so the status alone would not reveal swapped responses.
    // The image type and the opening brace of the JSON do.
    if (path == "/snapshot.jpg") {
      EXPECT_EQ(reader.headers["content-type"], "image/jpeg");
    } else if (path == "/state") {
      EXPECT_EQ(reader.body.front(), '{');
    }
    reader.nextResponse();
  }
}

TEST(HttpKeepAlive, LetsCurlAskForSeveralPathsOverOneConnection) {
  const auto server = serverWith({});
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  // %{num_connects} is the number of new connections a transfer needed: 1 when it opened one, 0
  // when it reused one. The doubled backslash leaves \n for curl itself to turn into a line end.
  std::string command = "curl -s -w '%{http_code} %{num_connects}\\n'";
  for (const std::string path : {"/state", "/metrics", "/snapshot.jpg"}) {
    // curl pairs each -o with one URL, so the option is repeated for every path. Otherwise later
    // bodies would land in the output compared below.
    command += " -o /dev/null " + base + path;
  }
  std::FILE* curl = popen(command.c_str(), "r");
  ASSERT_NE(curl, nullptr);
  std::string output;
  char line[256];
  while (std::fgets(line, sizeof line, curl) != nullptr) {
    output += line;
  }
  // The shell exits with 127 when it finds no curl, hence the hint.
  ASSERT_EQ(pclose(curl), 0) << "is curl installed?";
  // The first transfer opens the connection; the others reuse it.
  EXPECT_EQ(output, "200 1\n200 0\n200 0\n");
}

struct HostRow {
  std::string host;
  int onLoopback;    // the status on a loopback bind, with cam.local allowed
  int onAnyAddress;  // on 0.0.0.0
};

TEST(HttpHostCheck, AnswersLoopbackNamesAndAllowedHostsOnALoopbackBindAndAnyHostElsewhere) {
  const HostRow rows[] = {
      {"localhost", 200, 200},
      {"localhost:8080", 200, 200},
      {"LocalHost", 200, 200},
      {"127.0.0.1", 200, 200},
      {"127.0.0.1:80", 200, 200},
      {"127.45.6.7", 200, 200},
      {"[::1]", 200, 200},
      {"[::1]:8080", 200, 200},
      {"cam.local", 200, 200},
      {"CAM.local:9000", 200, 200},
      {"attacker.example", 421, 200},
      {"attacker.example:8080", 421, 200},
      {"localhost.attacker.example", 421, 200},
      {"127.0.0.1.attacker.example", 421, 200},
      {"192.168.1.20", 421, 200},
      {"localhost:80x", 421, 200},
      {"[::1", 421, 200},
      {"", 421, 200},
  };
  http::HttpSettings loopbackBind;
  loopbackBind.allowedHosts = {"cam.local"};
  http::HttpSettings anyAddress;
  anyAddress.bindAddress = "0.0.0.0";  // reached through 127.0.0.1 all the same
  const auto onLoopback = serverWith(loopbackBind);
  const auto onAny = serverWith(anyAddress);
  for (const HostRow& row : rows) {
    SCOPED_TRACE("Host: " + row.host);
    // Written by hand so that the Host text goes out exactly as in the row, even when it is empty
    // or malformed.
    const std::string request =
        "GET /state HTTP/1.1\r\nHost: " + row.host + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(httpclient::roundTrip(onLoopback->port(), request).status, row.onLoopback);
    EXPECT_EQ(httpclient::roundTrip(onAny->port(), request).status, row.onAnyAddress);
  }
  // An HTTP/1.0 request may name no host.
  EXPECT_EQ(httpclient::roundTrip(onLoopback->port(), "GET /state HTTP/1.0\r\n\r\n").status, 200);
}

// Sends one byte of a request head that never ends every interval until the
// server closes the connection; returns how long that took (or the limit).
std::chrono::steady_clock::duration trickleUntilClosed(const RawPeer& peer,
                                                       std::chrono::milliseconds interval,
                                                       std::chrono::milliseconds limit) {
  const std::string head = "GET /state HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t n = 0; std::chrono::steady_clock::now() - start < limit; ++n) {
    // The head has 46 bytes and no blank line; after them the X-Slow value grows by one 'a' at a
    // time, so the request never becomes complete. At 100 ms a byte, a deadline of 1 s falls after
    // about ten bytes, still in the request line.
    const char byte = n < head.size() ? head[n] : 'a';
    // seesEnd() is also the pause between two bytes. MSG_NOSIGNAL turns a write to a closed
    // connection into an error, where SIGPIPE would end the whole test program.
    if (::send(peer.fd(), &byte, 1, MSG_NOSIGNAL) != 1 || peer.seesEnd(interval)) {
      return std::chrono::steady_clock::now() - start;
    }
  }
  return limit;
}

TEST(HttpHeadDeadline, ClosesATricklingRequestAtItsDeadlineWhileAGoodClientIsAnswered) {
  http::HttpSettings settings;
  settings.headDeadline = 1s;
  const auto server = serverWith(settings);
  const int port = server->port();
  // Written by the slow thread and read only after join(), so it needs no lock.
  std::chrono::steady_clock::duration trickled{};
  std::thread slow([&] {
    const RawPeer peer(port);
    // A byte every 100 ms: far within the 3 s idle timeout, which never ends it.
    trickled = trickleUntilClosed(peer, 100ms, 5s);
  });
  for (int n = 0; n < 5; ++n) {
    // EXPECT rather than ASSERT: returning from the test here would destroy a thread that is not
    // yet joined, which terminates the program.
    EXPECT_EQ(httpclient::get(port, "/state").status, 200);
    std::this_thread::sleep_for(100ms);
  }
  slow.join();
  EXPECT_GE(trickled, 1s);
  // The upper bound lies below the 3 s idle timeout and the 5 s limit of the trickle, so neither
  // of them can pass for the deadline.
  EXPECT_LT(trickled, 2500ms);
}

TEST(HttpPerAddressLimit, ClosesConnectionsBeyondItFromOneAddressAndServesAnother) {
  http::HttpSettings settings;
  settings.maxConnectionsPerAddress = 8;
  const auto server = serverWith(settings);
  // The peers stay in this vector to the end of the test, because a closed connection would no
  // longer count towards the limit. None sends a request: connections alone are counted.
  std::vector<RawPeer> held;
  for (int n = 0; n < settings.maxConnectionsPerAddress; ++n) {
    held.push_back(httpclient::peerFrom("127.0.0.1", server->port()));
  }
  // The library accepts the ones beyond the limit and closes them at once.
  const RawPeer beyond = httpclient::peerFrom("127.0.0.1", server->port());
  EXPECT_TRUE(beyond.seesEnd(2s));
  const RawPeer other = httpclient::peerFrom("127.0.0.2", server->port());
  EXPECT_EQ(httpclient::roundTrip(other, httpclient::getRequest("/state")).status, 200);
  for (const RawPeer& peer : held) {
    // A wait of 0 ms only looks at the present state: the refusal must not have cost the earlier
    // connections theirs.
    EXPECT_FALSE(peer.seesEnd(0ms));
  }
}

}  // namespace
