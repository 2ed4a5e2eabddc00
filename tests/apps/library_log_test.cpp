// The server with a corrupt video whose decoder complains about every frame.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

TEST(ServerWithACorruptVideo, WritesAtMostALineASecondOfTheDecodersComplaints) {
  const harness::TemporaryFolder folder;
  std::vector<cv::Mat> frames;
  for (int n = 0; n < 50; ++n) {
    frames.push_back(harness::texturedFrame(cv::Size(320, 240), cv::Scalar(0, 0, 255), n));
  }
  const std::string path = folder / "video.avi";
  harness::writeVideo(path, frames, 100);
  // Garbage over the middle of the file: the frames there no longer decode.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(0, std::ios::end);
  const std::streamoff size = file.tellp();
  std::vector<char> garbage(static_cast<std::size_t>(size / 2), '\x55');
  file.seekp(size / 4);
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  file.close();

  harness::HeadlessServer server({"--source", path});
  ASSERT_TRUE(server.started()) << server.process().standardError();
  const auto span = std::chrono::seconds(3);
  std::this_thread::sleep_for(span);
  server.stop(SIGTERM);
  const std::string error = server.process().standardError();
  const std::size_t lines = harness::countOf(error, "server: ffmpeg: ");
  EXPECT_GE(lines, 1u) << error;
  // One a second, and one more for where the seconds fall.
  EXPECT_LE(lines, 4u) << error;
  EXPECT_NE(error.find("more held back)"), std::string::npos) << error;
}

}  // namespace
