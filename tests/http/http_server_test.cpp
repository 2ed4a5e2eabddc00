/*
 * Runs a real HTTP server on loopback and talks to it through sockets, publishing frames and
 * comparing what clients receive with the JPEG bytes of those frames. The tests cover the plain
 * resources, the multipart stream, slow and stalled readers, malformed requests, the stream limit,
 * the reported state and metrics, and shutdown. Connections open and close asynchronously, so
 * tests wait for the stream count to reach a value before relying on it. Reading one part after
 * each publish keeps a reader in step with the server; leaving parts unread is how a test makes a
 * reader slow.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames.hpp"
#include "http/HttpServer.hpp"
#include "http_client.hpp"
#include "loopback.hpp"
#include "networking/TCPAbstraction.hpp"

namespace {

using namespace std::chrono_literals;
using httpclient::StreamReader;
using networking::ViewerStats;

// OpenCV order: blue, green, red.
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kBlue(255, 0, 0);

// The threads of this process.
std::size_t threadCount() {
  std::size_t count = 0;
  // Linux lists one directory per thread here.
  DIR* tasks = opendir("/proc/self/task");
  while (const dirent* entry = readdir(tasks)) {
    // Skips the entries "." and "..", which are not threads; thread directories have numeric
    // names.
    count += entry->d_name[0] != '.';
  }
  closedir(tasks);
  return count;
}

// Builds a viewer whose byte count follows from its frame count, 3 frames giving 3000 bytes, so
// that the state test can tell the two viewers and their fields apart.
ViewerStats tcpViewer(const std::string& address, int port, std::uint64_t frames) {
  ViewerStats viewer;
  viewer.address = address;
  viewer.port = port;
  viewer.connectedSince = std::chrono::system_clock::time_point(std::chrono::seconds(1766000000));
  viewer.framesSent = frames;
  viewer.framesSkipped = 2;
  viewer.bytesSent = 1000 * frames;
  viewer.bytesQueued = 10;
  return viewer;
}

// An HTTP server on a free loopback port, with a TCP viewer list of the
// test's own; its frames are published by the test.
constexpr std::chrono::seconds kStall{2};

class HttpServerTest : public ::testing::Test {
 protected:
  // Every connection of these tests comes from 127.0.0.1: no limit per address.
  // A short stall time, so that stall tests are quick; the library counts it
  // in whole seconds, so a connection may go up to a second early.
  static http::HttpSettings settings() {
    http::HttpSettings settings;
    settings.maxConnectionsPerAddress = http::kMaxConnections;
    settings.stallTimeout = kStall;
    return settings;
  }

  // The server asks for the viewer list through this function, which may run on another thread
  // than the test. It therefore copies the list under the mutex, and a test that changes the list
  // must hold the same mutex.
  HttpServerTest()
      : server(settings(), http::StreamDescription{"test pattern", 640, 480}, [this] {
          std::lock_guard<std::mutex> lock(viewersMutex);
          return viewers;
        }) {}

  int port() const { return server.port(); }

  // Publishes the frame; returns its JPEG bytes.
  std::string publish(const frames::Message& message) {
    server.publish(message);
    return frames::jpegOf(message);
  }
  std::string publish(const cv::Scalar& colour) { return publish(frames::colourMessage(colour)); }

  std::size_t streams() const { return server.state().httpStreams.size(); }
  // Polls, because the server notices a new or closed connection some time after the client has
  // acted.
  bool waitForStreams(std::size_t count) {
    return loopback::waitUntil([&] { return streams() == count; });
  }

  std::mutex viewersMutex;
  std::vector<ViewerStats> viewers;
  http::HttpServer server;  // last: stopped before the viewer list goes
};

TEST_F(HttpServerTest, ServesEachResourceWithItsStatusAndTypeAndNoCaching) {
  struct Row {
    const char* path;
    int status;
    const char* type;
  };
  const Row rows[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/state", 200, "application/json"},
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"/snapshot.jpg", 503, "text/plain; charset=utf-8"},  // no frame yet
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    httpclient::Response response = httpclient::get(port(), row.path);
    EXPECT_EQ(response.status, row.status);
    // Operator [] may insert a missing header as empty, which then fails the comparison; it is
    // also why the response is not const.
    EXPECT_EQ(response.headers["content-type"], row.type);
    EXPECT_EQ(response.headers["cache-control"], "no-store");
  }
}

TEST_F(HttpServerTest, PageShowsTheStreamAndTheStateWithNothingFromElsewhere) {
  const std::string page = httpclient::get(port(), "/").body;
  EXPECT_NE(page.find("<img id=\"frame\" src=\"/stream.mjpg\""), std::string::npos);
  EXPECT_NE(page.find("fetch(\"/state\""), std::string::npos);
  EXPECT_NE(page.find("setInterval(refresh, 1000)"), std::string::npos);
  for (const char* external : {"http:", "https:", "//", "<link", "@import", "src=\"http"}) {
    // Only the markup before the first script is searched, since "//" may also stand in script
    // code.
    const std::string html(page.substr(0, page.find("<script>")));
    EXPECT_EQ(html.find(external), std::string::npos) << external;
  }
  EXPECT_EQ(page.find("<script src"), std::string::npos);
}

TEST_F(HttpServerTest, SnapshotIsTheNewestFrameAndA503BeforeTheFirst) {
  httpclient::Response none = httpclient::get(port(), "/snapshot.jpg");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "no frame yet\n");

  publish(kRed);
  const std::string green = publish(kGreen);
  httpclient::Response snapshot = httpclient::get(port(), "/snapshot.jpg");
  EXPECT_EQ(snapshot.status, 200);
  EXPECT_EQ(snapshot.headers["content-type"], "image/jpeg");
  EXPECT_EQ(snapshot.headers["cache-control"], "no-store");
  // The whole body is compared, so the older red frame, a mix of both or a truncated JPEG would
  // all fail.
  EXPECT_EQ(snapshot.body, green);
}

TEST_F(HttpServerTest, StreamStartsWithTheNewestFrameThenSendsEachNewOneWhole) {
  publish(kRed);
  const std::string green = publish(kGreen);
  StreamReader reader(port());
  // The red frame was replaced before the reader connected, so the first part must already be
  // green.
  EXPECT_EQ(reader.nextPart(), green);
  for (const cv::Scalar& colour : {kBlue, kRed, kGreen}) {
    const std::string jpeg = publish(colour);
    const std::string part = reader.nextPart();
    EXPECT_EQ(part, jpeg);
    ASSERT_GE(part.size(), 4u);
    EXPECT_EQ(part.substr(0, 2), "\xFF\xD8");             // a whole JPEG stream: start
    EXPECT_EQ(part.substr(part.size() - 2), "\xFF\xD9");  // and end of image
  }
}

TEST_F(HttpServerTest, StreamWaitsForTheFirstFrame) {
  StreamReader reader(port());
  // The stream must be open before the first publish; otherwise the frame would already be there
  // when the reader connects, and the wait would go untested.
  ASSERT_TRUE(waitForStreams(1));
  const std::string red = publish(kRed);
  EXPECT_EQ(reader.nextPart(), red);
}

TEST_F(HttpServerTest, ASlowReaderSkipsToTheNewestFrameAndCountsWhatItSkipped) {
  std::vector<frames::Message> burst;
  // Each seed gives different noise, so a received part can be matched to exactly one published
  // frame.
  for (int seed = 0; seed < 30; ++seed) {
    burst.push_back(frames::noiseMessage(seed));
  }
  StreamReader reader(port(), 4096);
  const std::string first = publish(kRed);
  // Once this part has arrived the stream is known to be running, and the red frame stays out of
  // the burst's arithmetic.
  ASSERT_EQ(reader.nextPart(), first);
  for (const frames::Message& message : burst) {  // far more than the socket buffers hold
    publish(message);
  }
  // The parts that arrive are published frames in their order, ending with
  // the newest.
  std::size_t next = 0;
  std::size_t parts = 0;
  std::string part;
  // next is the position after the last frame matched, and the inner loop moves over the skipped
  // ones. If frames 0, 4 and 29 arrive, next becomes 1, 5 and 30 and parts ends at 3. A repeated
  // or reordered part finds no match in the rest, so next reaches the size and the assertion stops
  // the test.
  do {
    part = reader.nextPart();
    ++parts;
    while (next < burst.size() && frames::jpegOf(burst[next]) != part) {
      ++next;
    }
    ASSERT_LT(next, burst.size()) << "a part that is no published frame, or out of order";
    ++next;
  } while (next < burst.size());
  // At least one frame was skipped, so the reader really was slow.
  EXPECT_LT(parts, burst.size());

  const ViewerStats stats = server.state().httpStreams.at(0);
  // The extra one is the red frame read before the burst.
  EXPECT_EQ(stats.framesSent, parts + 1);
  // Every frame of the burst is either sent or skipped: 3 parts out of 30 mean 27 skipped.
  EXPECT_EQ(stats.framesSkipped, burst.size() - parts);
}

TEST_F(HttpServerTest, AStalledReaderIsDroppedAfterTheStallTimeoutWhileAnotherKeepsStreaming) {
  std::vector<frames::Message> noise;
  for (int seed = 0; seed < 4; ++seed) {
    noise.push_back(frames::noiseMessage(seed));
  }
  StreamReader stalled(port(), 4096);  // never reads
  StreamReader live(port());
  ASSERT_TRUE(waitForStreams(2));

  const auto start = std::chrono::steady_clock::now();
  // Bounds the loop at seven seconds, in case the stalled reader is never dropped.
  const auto giveUp = start + kStall + 5s;
  std::size_t published = 0;
  while (streams() == 2 && std::chrono::steady_clock::now() < giveUp) {
    // Cycles through the four prepared frames, since encoding new noise for each round would be
    // needless work. The counter has already moved on when the message below prints it, so frames
    // are counted from 1.
    const std::string jpeg = publish(noise[published++ % noise.size()]);
    // The live reader takes every frame at once, which shows that the stalled one does not hold it
    // up.
    ASSERT_EQ(live.nextPart(), jpeg) << "the live stream missed frame " << published;
    std::this_thread::sleep_for(50ms);
  }
  const auto dropped = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(streams(), 1u) << "the stalled reader was not dropped";
  // The library counts the timeout in whole seconds.
  EXPECT_GE(dropped, kStall - 1s);
  EXPECT_TRUE(stalled.seesEnd());

  // The live stream must go on after the other connection has been closed.
  const std::string after = publish(kBlue);
  EXPECT_EQ(live.nextPart(), after);
}

TEST_F(HttpServerTest, AnIdleStreamOutlastsAPauseLongerThanTheStallTimeout) {
  const std::string red = publish(kRed);
  StreamReader reader(port());
  ASSERT_EQ(reader.nextPart(), red);
  // The pause is 3.5 seconds, longer than the timeout by more than the one second of its rounding.
  // A stream with nothing to send must not count as stalled.
  std::this_thread::sleep_for(kStall + 1500ms);
  const std::string green = publish(kGreen);
  EXPECT_EQ(reader.nextPart(), green);
}

TEST_F(HttpServerTest, BadRequestsGetTheirStatusAndLeaveTheStreamsAlone) {
  StreamReader reader(port());
  ASSERT_EQ(reader.nextPart(), publish(kRed));

  // As long as the whole memory of a connection, so a request that carries it cannot fit. In a
  // header it gives 431, in the request target 414.
  const std::string big(http::kConnectionMemory, 'a');
  struct Row {
    std::string request;
    int status;
  };
  // The two rows with a space in the path differ on purpose: a raw space breaks the request line
  // and gives 400, while %20 is well formed and merely names an unknown resource, hence 404.
  const Row rows[] = {
      {"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
      {"GET /stream.mjpg/more HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"PUT /snapshot.jpg HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE /state HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
      {"BREW /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: localhost\r\nno colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"GET /" + big + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: b\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"GET /a%20b HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
  };
  for (const Row& row : rows) {
    // Cut to 60 characters so that the oversized requests don't flood the failure output.
    SCOPED_TRACE(row.request.substr(0, 60));
    const httpclient::Response response = httpclient::roundTrip(port(), row.request);
    EXPECT_EQ(response.status, row.status);
  }
  EXPECT_EQ(reader.nextPart(), publish(kGreen));
  EXPECT_EQ(streams(), 1u);
}

TEST_F(HttpServerTest, RandomBytesFromManyClientsLeaveTheStreamsAlone) {
  StreamReader reader(port());
  ASSERT_EQ(reader.nextPart(), publish(kRed));
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  std::vector<loopback::RawPeer> peers;
  for (int client = 0; client < 40; ++client) {
    // Between 1 and 4000 bytes.
    loopback::Bytes bytes(1 + random() % 4000);
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(random());
    }
    if (client % 2 == 0) {  // a plausible start, then garbage
      const std::string start = "GET /stream.mjpg HTTP/1.1\r\nHost: localhost\r\n";
      bytes.insert(bytes.begin(), start.begin(), start.end());
    }
    // The peers stay in the vector, so their sockets are not closed by the test while the stream
    // is checked below.
    peers.emplace_back(port());
    try {
      peers.back().sendAll(bytes);
    } catch (const std::runtime_error&) {
      // the server may have closed it already
    }
  }
  for (const cv::Scalar& colour : {kGreen, kBlue}) {
    const std::string jpeg = publish(colour);
    EXPECT_EQ(reader.nextPart(), jpeg);
  }
  // The server must still accept and answer a new connection, not only keep its old stream going.
  EXPECT_EQ(httpclient::get(port(), "/state").status, 200);
}

TEST_F(HttpServerTest, AHalfSentRequestIsClosedAfterTheStallTimeout) {
  loopback::RawPeer peer(port());
  // Ends in the middle of a header name, so the request stays incomplete and the server can only
  // wait for more.
  const std::string start = "GET /state HTTP/1.1\r\nHo";
  peer.sendAll(loopback::Bytes(start.begin(), start.end()));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.seesEnd(kStall + 3s));
  // Closing at once would also satisfy the check above; the lower bound shows that the server did
  // wait, less the second the timeout may lose to rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kStall - 1s);
}

TEST_F(HttpServerTest, ServesManyStreamsOnOneThreadUpToItsLimitThenAnswers503) {
  // Counted with the server already running, so a later difference could only come from serving
  // the streams.
  const std::size_t threadsBefore = threadCount();
  const std::string red = publish(kRed);
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < http::kMaxStreams; ++i) {
    readers.push_back(std::make_unique<StreamReader>(port()));
  }
  // Reading a part from each reader proves that all the streams are being served together, not
  // merely accepted, before threads are counted.
  for (auto& reader : readers) {
    ASSERT_EQ(reader->nextPart(), red);
  }
  const std::string green = publish(kGreen);
  for (auto& reader : readers) {
    ASSERT_EQ(reader->nextPart(), green);
  }
  EXPECT_EQ(threadCount(), threadsBefore);

  const httpclient::Response refused = httpclient::get(port(), "/stream.mjpg");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("too many streams"), std::string::npos);

  // Destroys the last reader, which frees one place once the server notices.
  readers.pop_back();
  publish(kBlue);  // a suspended stream notices its reader gone when it writes
  ASSERT_TRUE(waitForStreams(http::kMaxStreams - 1));
  StreamReader another(port());
  // Encoding the same colour again gives the same JPEG bytes, so the expected part can be rebuilt
  // here.
  EXPECT_EQ(another.nextPart(), frames::jpegOf(frames::colourMessage(kBlue)));
}

TEST_F(HttpServerTest, StateAndMetricsAfterTwoViewersConnectAndOneLeaves) {
  {
    // The inner block releases the mutex before any request is made. The server takes it to read
    // the viewer list for /state, so holding it during the request would block both sides.
    std::lock_guard<std::mutex> lock(viewersMutex);
    viewers = {tcpViewer("10.0.0.7", 5000, 3), tcpViewer("10.0.0.8", 5001, 1)};
  }
  const std::string red = publish(kRed);
  auto leaving = std::make_unique<StreamReader>(port());
  StreamReader staying(port());
  ASSERT_EQ(leaving->nextPart(), red);
  ASSERT_EQ(staying.nextPart(), red);
  // Closes this connection while the other one stays open.
  leaving.reset();
  const std::string green = publish(kGreen);  // the one that left is noticed as it is written to
  ASSERT_EQ(staying.nextPart(), green);
  ASSERT_TRUE(waitForStreams(1));

  const httpclient::Response response = httpclient::get(port(), "/state");
  const nlohmann::json state = nlohmann::json::parse(response.body);
  EXPECT_EQ(state["source"], "test pattern");
  EXPECT_EQ(state["frame"]["width"], 640);
  EXPECT_EQ(state["frame"]["height"], 480);
  // Counts published frames, not deliveries: red and green make 2, although red went to two
  // streams.
  EXPECT_EQ(state["framesSent"], 2);
  ASSERT_EQ(state["tcpViewers"].size(), 2u);
  EXPECT_EQ(state["tcpViewers"][0]["address"], "10.0.0.7");
  EXPECT_EQ(state["tcpViewers"][0]["port"], 5000);
  EXPECT_EQ(state["tcpViewers"][0]["framesSent"], 3);
  EXPECT_EQ(state["tcpViewers"][0]["framesSkipped"], 2);
  EXPECT_EQ(state["tcpViewers"][0]["bytesSent"], 3000);
  EXPECT_EQ(state["tcpViewers"][1]["address"], "10.0.0.8");
  ASSERT_EQ(state["httpStreams"].size(), 1u);
  const nlohmann::json& stream = state["httpStreams"][0];
  EXPECT_EQ(stream["address"], "127.0.0.1");
  // The port the server sees is the client's local port, which proves that the remaining entry is
  // the reader that stayed.
  EXPECT_EQ(stream["port"], httpclient::localPort(staying.peer()));
  EXPECT_EQ(stream["framesSent"], 2);
  EXPECT_EQ(stream["framesSkipped"], 0);
  // The stream must have sent at least both JPEGs; the upper bound leaves 200 bytes for the
  // boundaries and part headers.
  const std::size_t jpegBytes = red.size() + green.size();
  EXPECT_GE(stream["bytesSent"].get<std::uint64_t>(), jpegBytes);
  EXPECT_LE(stream["bytesSent"].get<std::uint64_t>(),
            jpegBytes + 200);  // with the multipart framing
  // As long as a UTC time with milliseconds, such as 2025-01-02T03:04:05.678Z.
  EXPECT_EQ(stream["connectedSince"].get<std::string>().size(), 24u);

  const std::string metrics = httpclient::get(port(), "/metrics").body;
  const std::string http = "transport=\"http\",address=\"127.0.0.1\",port=\"" +
                           std::to_string(httpclient::localPort(staying.peer())) + "\"";
  for (const std::string& line : {
           std::string("framestream_frames_sent_total 2\n"),
           std::string("framestream_source_info{source=\"test pattern\"} 1\n"),
           std::string("framestream_frame_width_pixels 640\n"),
           std::string("framestream_viewers{transport=\"tcp\"} 2\n"),
           std::string("framestream_viewers{transport=\"http\"} 1\n"),
           std::string("framestream_viewer_frames_sent_total{transport=\"tcp\",address="
                       "\"10.0.0.7\",port=\"5000\"} 3\n"),
           std::string("framestream_viewer_bytes_sent_total{transport=\"tcp\",address="
                       "\"10.0.0.8\",port=\"5001\"} 1000\n"),
           "framestream_viewer_frames_sent_total{" + http + "} 2\n",
           "framestream_viewer_frames_skipped_total{" + http + "} 0\n",
       }) {
    // The line break in front and the one that ends each string make the sample match a complete
    // line, so a value of 2 cannot match 20, nor a name the tail of a longer one.
    EXPECT_NE(metrics.find("\n" + line), std::string::npos) << line;
  }
}

TEST_F(HttpServerTest, MeasuresTheFrameRateOfWhatIsPublished) {
  for (int i = 0; i < 10; ++i) {
    publish(i % 2 ? kRed : kGreen);
    std::this_thread::sleep_for(50ms);
  }
  const http::ServerState state = server.state();
  // No client is connected, so this also shows that frames count as sent when published, with or
  // without viewers.
  EXPECT_EQ(state.framesSent, 10u);
  // Ten frames at least 50 ms apart: at most 20 per second, and even a
  // loaded machine keeps the pauses well below half a second.
  EXPECT_LE(state.framesPerSecond, 20.5);
  EXPECT_GT(state.framesPerSecond, 2);
}

TEST_F(HttpServerTest, RefusesWhatIsNoImageMessageAndKeepsTheNewestFrame) {
  const std::string red = publish(kRed);
  const auto bytes = [](std::vector<unsigned char> content) {
    return std::make_shared<const networking::Buffer>(content);
  };
  // A valid message is "JP", "!i", a four-byte length with the high byte first, then that many
  // JPEG bytes. The rows break this one step at a time: no message, no bytes, a length cut short,
  // a wrong image code, a wrong length code, a length of 2 with one byte present, and a length
  // that is -1 as a signed int.
  const frames::Message rows[] = {
      nullptr,
      bytes({}),
      bytes({'J', 'P', '!', 'i', 0, 0}),
      bytes({'J', 'X', '!', 'i', 0, 0, 0, 1, 0xFF}),
      bytes({'J', 'P', '!', 's', 0, 0, 0, 1, 0xFF}),
      bytes({'J', 'P', '!', 'i', 0, 0, 0, 2, 0xFF}),
      bytes({'J', 'P', '!', 'i', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
  };
  for (const frames::Message& row : rows) {
    EXPECT_THROW(server.publish(row), std::invalid_argument);
  }
  // None of the refused messages may replace the frame or raise the count.
  EXPECT_EQ(httpclient::get(port(), "/snapshot.jpg").body, red);
  EXPECT_EQ(server.state().framesSent, 1u);
}

TEST(HttpServer, RefusesAnAddressItCannotListenOn) {
  // Stays alive for the whole test, so its port remains taken for the first row.
  const http::HttpServer first(http::HttpSettings{}, {}, [] { return std::vector<ViewerStats>{}; });
  // Port 0 lets the system choose, so in those rows only the address can fail. 65536 is one above
  // the highest port and would turn into 0, a valid request, if it were cut to 16 bits.
  const http::HttpSettings rows[] = {
      {"127.0.0.1", first.port()},  // taken
      {"localhost", 0},             // not a dotted address
      {"127.0.0.1", 65536},
      {"192.0.2.1", 0},  // not an address of this machine
  };
  for (const http::HttpSettings& row : rows) {
    EXPECT_THROW(http::HttpServer(row, {}, [] { return std::vector<ViewerStats>{}; }),
                 http::HttpError)
        << row.bindAddress << ":" << row.port;
  }
}

TEST(HttpServer, StoppingEndsWaitingAndBusyStreams) {
  // Held by pointer so that the test can stop the server while both readers are still connected.
  auto server = std::make_unique<http::HttpServer>(http::HttpSettings{}, http::StreamDescription{},
                                                   [] { return std::vector<ViewerStats>{}; });
  StreamReader waiting(server->port());
  StreamReader busy(server->port(), 4096);
  ASSERT_TRUE(loopback::waitUntil([&] { return server->state().httpStreams.size() == 2; }));
  server->publish(frames::noiseMessage(1));
  // Taking this part leaves the two streams in different states: this reader keeps up, while busy
  // has read nothing and has data outstanding.
  waiting.nextPart();
  server->publish(frames::noiseMessage(2));  // more than busy's buffers hold

  // Destroying the server must end both connections, including the one whose frames have not all
  // been delivered.
  server.reset();
  EXPECT_TRUE(waiting.seesEnd(2s));
  EXPECT_TRUE(busy.seesEnd(2s));
}

}  // namespace
