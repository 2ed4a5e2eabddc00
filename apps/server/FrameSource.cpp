/*
 * Turns the user's text into a source by testing it in a fixed order: URL, colours, camera,
 * folder, image file, and last video file. The rate asked for goes only to the colours and images.
 */
#include "FrameSource.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "ColourSource.hpp"
#include "ImageSource.hpp"
#include "UrlSource.hpp"
#include "VideoSource.hpp"

namespace {

// Pace of the sources without a rate of their own, when the user sets none.
constexpr double kColourRate = 2;  // as 500 turns of the window loop, at 1 ms each
constexpr double kImageRate = 1;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string reasonOf(const std::exception& error) {
  const auto* openCV = dynamic_cast<const cv::Exception*>(&error);
  // what() of an OpenCV exception also holds the source file and line; err is the bare message.
  std::string reason = openCV != nullptr ? "OpenCV: " + openCV->err : error.what();
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  return reason;
}

std::unique_ptr<FrameSource> openSource(const std::string& text, double fps, UrlTiming urlTiming) {
  if (isStreamUrl(text)) {
    return std::make_unique<UrlSource>(text, urlTiming);
  }
  // Tested before the file system, so a folder of that name needs a path such as ./colours.
  if (text == kColoursSource) {
    return std::make_unique<ColourSource>(fps > 0 ? fps : kColourRate);
  }
  if (startsWith(text, "camera:") || startsWith(text, "/dev/")) {
    return std::make_unique<VideoSource>(VideoSource::Kind::Camera, text);
  }
  // With an error code these checks return false instead of throwing, so an unreadable path ends
  // in the SourceError below.
  std::error_code error;
  if (std::filesystem::is_directory(text, error)) {
    return std::make_unique<ImageSource>(text, fps > 0 ? fps : kImageRate);
  }
  if (!std::filesystem::is_regular_file(text, error)) {
    throw SourceError("no such file, folder or camera");
  }
  if (cv::haveImageReader(text)) {
    return std::make_unique<ImageSource>(text, fps > 0 ? fps : kImageRate);
  }
  return std::make_unique<VideoSource>(VideoSource::Kind::File, text);
}
