#include "VideoSource.hpp"

#include <string>

namespace {

// Rate of a video file that does not state its own.
constexpr double kDefaultVideoRate = 25;
constexpr const char* kCameraPrefix = "camera:";
// The back ends that may read a video file, in the order tried. The others
// that OpenCV would try are for cameras and image sequences, and load
// plugins that the program has no use for.
constexpr cv::VideoCaptureAPIs kFileBackEnds[] = {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG};

// The camera number of "camera:N"; -1 when name is not of that form.
int cameraIndex(const std::string& name) {
  const std::string prefix = kCameraPrefix;
  if (name.rfind(prefix, 0) != 0) {
    return -1;
  }
  const std::string digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 4 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(digits);
}

}  // namespace

VideoSource::VideoSource(Kind kind, const std::string& name)
    : _loops(kind == Kind::File), _rate(0) {
  if (kind == Kind::File) {
    for (const cv::VideoCaptureAPIs backEnd : kFileBackEnds) {
      if (!_capture.isOpened()) {
        _capture.open(name, backEnd);
      }
    }
    if (!_capture.isOpened()) {
      throw SourceError("cannot open it as a video");
    }
    const double own = _capture.get(cv::CAP_PROP_FPS);
    _rate = own > 0 && own < 1000 ? own : kDefaultVideoRate;
    return;
  }
  const int index = cameraIndex(name);
  if (name.rfind(kCameraPrefix, 0) == 0 && index < 0) {
    throw SourceError("a camera is camera:N, with N its number");
  }
  if (index >= 0) {
    _capture.open(index, cv::CAP_V4L2);
  } else {
    _capture.open(name, cv::CAP_V4L2);
  }
  if (!_capture.isOpened()) {
    throw SourceError("no such camera, or it cannot be opened");
  }
}

cv::Mat VideoSource::next() {
  cv::Mat frame;
  if (_capture.read(frame) && !frame.empty()) {
    return frame;
  }
  if (_loops && _capture.set(cv::CAP_PROP_POS_FRAMES, 0) && _capture.read(frame) &&
      !frame.empty()) {
    return frame;
  }
  throw SourceError("it delivers no more frames");
}
