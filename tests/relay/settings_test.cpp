#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "relay/Settings.hpp"

namespace {

using relay::SettingsError;

TEST(RelaySettings, ServerListsAreCheckedOneByOne) {
  struct Case {
    const char* text;
    std::size_t servers;  // 0: rejected
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", 1},
      {"tls://localhost:4443", 1},
      {"nats://user:secret@127.0.0.1:4222,nats://127.0.0.1:4223", 2},
      {"nats://[::1]:4222", 1},
      {"", 0},
      {"127.0.0.1:4222", 0},
      {"http://127.0.0.1:4222", 0},
      {"nats://127.0.0.1", 0},
      {"nats://127.0.0.1:0", 0},
      {"nats://127.0.0.1:65536", 0},
      {"nats://127.0.0.1:42x2", 0},
      {"nats://:4222", 0},
      {"nats://127.0.0.1:4222,", 0},
      {"nats://127.0.0.1:4222,,nats://127.0.0.1:4223", 0},
      {"nats://host name:4222", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.servers == 0) {
      EXPECT_THROW(relay::parseServers(c.text), SettingsError);
    } else {
      EXPECT_EQ(relay::parseServers(c.text).size(), c.servers);
    }
  }
}

TEST(RelaySettings, RejectionsNeverShowThePassword) {
  try {
    relay::parseServers("nats://user:hunter2@127.0.0.1");
    FAIL() << "accepted";
  } catch (const SettingsError& error) {
    EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
  }
  EXPECT_EQ(relay::withoutLogin("tls://user:hunter2@example:4222"), "tls://example:4222");
  EXPECT_EQ(relay::withoutLogin("nats://example:4222"), "nats://example:4222");
}

TEST(RelaySettings, SourcesNameTheirStreamAtTheEnd) {
  const auto source = relay::parseStreamSource("nats://127.0.0.1:1,tls://127.0.0.1:2/cam-1_b");
  EXPECT_EQ(source.servers.size(), 2u);
  EXPECT_EQ(source.servers[1], "tls://127.0.0.1:2");
  EXPECT_EQ(source.stream, "cam-1_b");
  for (const char* bad : {"nats://127.0.0.1:1", "nats://127.0.0.1:1/", "nats://127.0.0.1:1/a.b",
                          "nats://127.0.0.1:1/a/b", "nats://127.0.0.1/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(relay::parseStreamSource(bad), SettingsError);
  }
  EXPECT_TRUE(relay::isStreamSource("tls://x:1/y"));
  EXPECT_FALSE(relay::isStreamSource("colours"));
}

TEST(RelaySettings, StreamNamesAreLettersDigitsDashAndUnderscore) {
  EXPECT_NO_THROW(relay::checkStreamName("default"));
  EXPECT_NO_THROW(relay::checkStreamName(std::string(relay::kMaxStreamNameLength, 'a')));
  for (const std::string& bad :
       {std::string(), std::string(relay::kMaxStreamNameLength + 1, 'a'), std::string("a.b"),
        std::string("a*"), std::string(">"), std::string("a b"), std::string("\xc3\xa9")}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(relay::checkStreamName(bad), SettingsError);
  }
  EXPECT_EQ(relay::framesSubject("cam"), "framestream.cam.frames");
  EXPECT_EQ(relay::infoSubject("cam"), "framestream.cam.info");
}

TEST(RelaySettings, CredentialsComeFromAFileOrTheEnvironment) {
  const std::string path = ::testing::TempDir() + "relay-credentials";
  relay::ConnectionSettings settings;
  { std::ofstream(path) << "edge:pa:ss\n"; }
  relay::loadCredentials(settings, path);
  EXPECT_EQ(settings.user, "edge");
  EXPECT_EQ(settings.password, "pa:ss");
  { std::ofstream(path) << "no colon here\n"; }
  EXPECT_THROW(relay::loadCredentials(settings, path), SettingsError);
  EXPECT_THROW(relay::loadCredentials(settings, path + "-missing"), SettingsError);

  setenv("FRAMESTREAM_NATS_USER", "origin", 1);
  setenv("FRAMESTREAM_NATS_PASSWORD", "secret", 1);
  relay::loadCredentials(settings, "");
  unsetenv("FRAMESTREAM_NATS_USER");
  unsetenv("FRAMESTREAM_NATS_PASSWORD");
  EXPECT_EQ(settings.user, "origin");
  EXPECT_EQ(settings.password, "secret");
}

}  // namespace
