// The server's way out for frames: with one encoder on the calling thread,
// with more on a pool of threads; either way in capture order and whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "EncoderPool.hpp"
#include "FrameOutlet.hpp"
#include "harness.hpp"

namespace {

using Message = EncoderPool::Message;

constexpr int kFrames = 48;
// Grey levels this far apart survive JPEG: a frame's level tells which it is.
constexpr int kLevelStep = 5;

SourceFrame numberedFrame(int number) {
  return {cv::Mat(360, 640, CV_8UC3, cv::Scalar::all(number * kLevelStep)), nullptr, {}};
}

// The number of the frame whose image message this is.
int numberOf(const Message& message) {
  const encoding::Bytearray payload(message->data(), message->data() + message->length());
  const cv::Mat image = harness::imageOf(payload);
  EXPECT_EQ(image.size(), cv::Size(640, 360));
  return static_cast<int>(std::lround(cv::mean(image)[0] / kLevelStep));
}

// What went out, in the order it went.
class Sent {
 public:
  void add(const Message& message) {
    const std::lock_guard<std::mutex> lock(_mutex);
    _messages.push_back(message);
  }
  std::vector<Message> messages() {
    const std::lock_guard<std::mutex> lock(_mutex);
    return _messages;
  }

 private:
  std::mutex _mutex;
  std::vector<Message> _messages;
};

class OutletEncoders : public testing::TestWithParam<int> {};

TEST_P(OutletEncoders, SendsFramesInCaptureOrderAndWholeCountingEveryOneDropped) {
  Sent sent;
  http::FramePaths paths;
  {
    FrameOutlet outlet(
        {640, 360}, GetParam(), [] { return true; },
        [&sent](const Message& message) { sent.add(message); }, [](const jpeg::Shape&) {});
    for (int n = 0; n < kFrames; ++n) {
      outlet.publish(numberedFrame(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    harness::waitUntil([&] { return sent.messages().size() + outlet.paths().dropped == kFrames; },
                       harness::kPromptly);
    paths = outlet.paths();
  }
  const std::vector<Message> messages = sent.messages();
  ASSERT_FALSE(messages.empty());
  int previous = -1;
  for (const Message& message : messages) {
    const int number = numberOf(message);
    EXPECT_GT(number, previous);
    previous = number;
  }
  EXPECT_EQ(numberOf(messages.back()), kFrames - 1);
  EXPECT_EQ(messages.size() + paths.dropped, static_cast<std::size_t>(kFrames));
  EXPECT_EQ(paths.last, "encoded");
  if (GetParam() == 1) {
    EXPECT_EQ(paths.dropped, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, OutletEncoders, testing::Values(1, 2, 8));

TEST(EncoderPool, AFrameReadyAfterANewerOneWentOutIsDroppedAndCounted) {
  std::promise<void> newerSent;
  std::shared_future<void> newerSentSeen = newerSent.get_future().share();
  Sent sent;
  {
    EncoderPool pool(
        2,
        [&](const SourceFrame& frame) {
          if (frame.image.at<cv::Vec3b>(0, 0)[0] == 0) {
            // Frame 0 finishes last, once frame 1 gave up waiting for it.
            newerSentSeen.wait_for(std::chrono::seconds(5));
          }
          return std::make_shared<const networking::Buffer>(encoding::Packer::pack(frame.image));
        },
        [&](const Message& message) {
          sent.add(message);
          if (numberOf(message) == 1) {
            newerSent.set_value();
          }
        });
    pool.submit(numberedFrame(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an encoder takes frame 0
    pool.submit(numberedFrame(1));
    ASSERT_TRUE(harness::waitUntil([&] { return pool.dropped() == 1; }, harness::kPromptly));
  }
  const std::vector<Message> messages = sent.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(numberOf(messages[0]), 1);
}

TEST(EncoderPool, AMessageReadyBeforeAnOlderOnesWaitsForItWithinTheLongestHold) {
  Sent sent;
  {
    EncoderPool pool(
        2,
        [&](const SourceFrame& frame) {
          if (frame.image.at<cv::Vec3b>(0, 0)[0] == 0) {
            std::this_thread::sleep_for(EncoderPool::kLongestHold / 2);
          }
          return std::make_shared<const networking::Buffer>(encoding::Packer::pack(frame.image));
        },
        [&](const Message& message) { sent.add(message); });
    pool.submit(numberedFrame(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // an encoder takes frame 0
    pool.submit(numberedFrame(1));
    ASSERT_TRUE(
        harness::waitUntil([&] { return sent.messages().size() == 2; }, harness::kPromptly));
    EXPECT_EQ(pool.dropped(), 0u);
  }
  const std::vector<Message> messages = sent.messages();
  EXPECT_EQ(numberOf(messages[0]), 0);
  EXPECT_EQ(numberOf(messages[1]), 1);
}

TEST(EncoderPool, RethrowsAFailedEncodeOnTheSubmittingThread) {
  EncoderPool pool(
      2, [](const SourceFrame&) -> Message { throw std::runtime_error("no encoder"); },
      [](const Message&) {});
  pool.submit(numberedFrame(0));
  EXPECT_TRUE(harness::waitUntil(
      [&] {
        try {
          pool.submit(numberedFrame(1));
          return false;
        } catch (const std::runtime_error& error) {
          return std::string(error.what()) == "no encoder";
        }
      },
      harness::kPromptly));
}

}  // namespace
