#pragma once

#include <string>

#include <opencv2/videoio.hpp>

#include "FrameSource.hpp"

// A video file, played at its own frame rate and from the start again at its
// end, or a camera, which delivers at its own rate.
class VideoSource : public FrameSource {
 public:
  enum class Kind { File, Camera };

  // name: the file's path; for a camera "camera:N" or its device path.
  // Throws SourceError when the file or the camera does not open.
  VideoSource(Kind kind, const std::string& name);

  cv::Mat next() override;
  double rate() const override { return _rate; }

 private:
  cv::VideoCapture _capture;
  bool _loops;
  double _rate;  // 0 for a camera
};
