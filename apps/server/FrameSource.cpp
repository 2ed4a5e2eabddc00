#include "FrameSource.hpp"

#include <filesystem>
#include <system_error>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include "ColourSource.hpp"
#include "ImageSource.hpp"
#include "UrlSource.hpp"
#include "VideoSource.hpp"

namespace {

// Pace of the sources without a rate of their own, when the user sets none.
constexpr double kColourRate = 2;  // as 500 turns of the window loop, at 1 ms each
constexpr double kImageRate = 1;

// Keeps OpenCV's own log quiet while it lives: a source that does not open
// is reported on one line of the program's own, and the video back ends
// would add lines of theirs for every back end they tried.
class QuietOpenCV {
 public:
  QuietOpenCV() : _level(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
  ~QuietOpenCV() { cv::utils::logging::setLogLevel(_level); }
  QuietOpenCV(const QuietOpenCV&) = delete;
  QuietOpenCV& operator=(const QuietOpenCV&) = delete;

 private:
  cv::utils::logging::LogLevel _level;
};

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::unique_ptr<FrameSource> openSource(const std::string& text, double fps, UrlTiming urlTiming) {
  const QuietOpenCV quiet;
  if (isStreamUrl(text)) {
    return std::make_unique<UrlSource>(text, urlTiming);
  }
  if (text == kColoursSource) {
    return std::make_unique<ColourSource>(fps > 0 ? fps : kColourRate);
  }
  if (startsWith(text, "camera:") || startsWith(text, "/dev/")) {
    return std::make_unique<VideoSource>(VideoSource::Kind::Camera, text);
  }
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
