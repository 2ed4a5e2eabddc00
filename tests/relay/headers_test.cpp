#include <nats/nats.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/FrameHeaders.hpp"
#include "relay/ImageMessage.hpp"

namespace {

struct MessageDeleter {
  void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};
using Message = std::unique_ptr<natsMsg, MessageDeleter>;

Message emptyMessage() {
  // Messages need the library open, as a connection opens it.
  EXPECT_EQ(nats_Open(-1), NATS_OK);
  natsMsg* message = nullptr;
  EXPECT_EQ(natsMsg_Create(&message, "framestream.test.frames", nullptr, nullptr, 0), NATS_OK);
  return Message(message);
}

const relay::FrameHeaders kHeaders{480, 640, 3, "0123456789abcdef", 42};

TEST(RelayHeaders, RoundTrip) {
  const Message message = emptyMessage();
  ASSERT_TRUE(relay::writeHeaders(message.get(), kHeaders));
  const auto read = relay::readHeaders(message.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rows, 480);
  EXPECT_EQ(read->columns, 640);
  EXPECT_EQ(read->channels, 3);
  EXPECT_EQ(read->origin, kHeaders.origin);
  EXPECT_EQ(read->sequence, 42u);
}

TEST(RelayHeaders, AnyBadHeaderRejectsTheMessage) {
  struct Case {
    const char* key;
    const char* value;  // null: the header is deleted
  };
  const Case cases[] = {
      {relay::kRowsHeader, nullptr},
      {relay::kRowsHeader, "0"},
      {relay::kRowsHeader, "65536"},
      {relay::kRowsHeader, "-5"},
      {relay::kRowsHeader, "12a"},
      {relay::kColumnsHeader, ""},
      {relay::kChannelsHeader, "5"},
      {relay::kSequenceHeader, "0"},
      {relay::kSequenceHeader, "18446744073709551616"},
      {relay::kSequenceHeader, nullptr},
      {relay::kOriginHeader, "0123456789abcdeg"},
      {relay::kOriginHeader, "0123"},
      {relay::kOriginHeader, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value != nullptr ? c.value : "(none)"));
    const Message message = emptyMessage();
    ASSERT_TRUE(relay::writeHeaders(message.get(), kHeaders));
    if (c.value == nullptr) {
      ASSERT_EQ(natsMsgHeader_Delete(message.get(), c.key), NATS_OK);
    } else {
      ASSERT_EQ(natsMsgHeader_Set(message.get(), c.key, c.value), NATS_OK);
    }
    EXPECT_FALSE(relay::readHeaders(message.get()));
  }
  EXPECT_FALSE(relay::readHeaders(emptyMessage().get()));
}

TEST(RelayHeaders, OriginIdsAreNewEachTime) {
  const std::string first = relay::newOriginId();
  EXPECT_EQ(first.size(), relay::kOriginIdLength);
  EXPECT_NE(first, relay::newOriginId());
  const Message message = emptyMessage();
  ASSERT_TRUE(relay::writeHeaders(message.get(), {1, 1, 1, first, 1}));
  EXPECT_TRUE(relay::readHeaders(message.get()));
}

TEST(RelayImageMessage, OnlyWholeImageMessagesPass) {
  const std::vector<unsigned char> good{'J', 'P', '!', 'i', 0, 0, 0, 3, 0xFF, 0xD8, 0xFF};
  EXPECT_TRUE(relay::isImageMessage(good.data(), good.size()));
  struct Case {
    const char* what;
    std::size_t index;  // byte changed, or the size cut to it
    int value;          // -1: cut
  };
  const Case cases[] = {{"wrong code", 0, 'X'},      {"wrong int code", 3, 'I'},
                        {"length too long", 7, 4},   {"length too short", 7, 2},
                        {"no start of image", 8, 0}, {"cut in the head", 6, -1},
                        {"cut in the JPEG", 10, -1}, {"nothing", 0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    if (c.value < 0) {
      bytes.resize(c.index);
    } else {
      bytes[c.index] = static_cast<unsigned char>(c.value);
    }
    EXPECT_FALSE(relay::isImageMessage(bytes.data(), bytes.size()));
  }
  EXPECT_FALSE(relay::isImageMessage(nullptr, 11));
}

}  // namespace
