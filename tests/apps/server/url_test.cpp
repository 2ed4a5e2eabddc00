// What the server shows of a URL: never its user name and password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Logins.hpp"
#include "UrlSource.hpp"

namespace {

struct RedactionRow {
  std::string text;
  std::string shown;
};

class Redaction : public testing::TestWithParam<RedactionRow> {};

TEST_P(Redaction, ShowsNoLogin) {
  EXPECT_EQ(redactedUrl(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Redaction,
    testing::Values(
        RedactionRow{"rtsp://admin:hunter2@10.0.0.5/stream1", "rtsp://***@10.0.0.5/stream1"},
        RedactionRow{"http://viewer@host:8080/a.mjpg", "http://***@host:8080/a.mjpg"},
        RedactionRow{"https://host/path@with-at", "https://host/path@with-at"},
        RedactionRow{"http://host:80", "http://host:80"},
        RedactionRow{"rtsp://u:p@a/x and rtsp://v:q@b/y", "rtsp://***@a/x and rtsp://***@b/y"},
        RedactionRow{"Opening 'http://u:p@h/x' for reading",
                     "Opening 'http://***@h/x' for reading"},
        RedactionRow{"nats://u:p@h1:4222,nats://v:q@h2:4222/NAME",
                     "nats://***@h1:4222,nats://***@h2:4222/NAME"},
        RedactionRow{"video.mp4", "video.mp4"}));

TEST(HideUrlCredentials, OverwritesTheLoginOfEveryUrlArgumentInPlace) {
  std::string program = "server";
  std::string source = "rtsp://admin:hunter2@10.0.0.5/stream1";
  std::string other = "--headless";
  std::vector<char*> argv{program.data(), source.data(), other.data()};
  hideUrlCredentials(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(source, "rtsp://*************@10.0.0.5/stream1");
  EXPECT_EQ(other, "--headless");
}

TEST(StreamUrl, IsOneOfTheFourSchemes) {
  for (const char* url : {"rtsp://a", "rtsps://a", "http://a", "https://a"}) {
    EXPECT_TRUE(isStreamUrl(url)) << url;
  }
  for (const char* other : {"ftp://a", "camera:0", "/dev/video0", "http:/a", "video.mp4"}) {
    EXPECT_FALSE(isStreamUrl(other)) << other;
  }
}

}  // namespace
