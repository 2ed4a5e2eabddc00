#pragma once

#include <optional>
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
  // The packets of a Motion JPEG video or camera as they are; the pixels of
  // any other.
  SourceFrame nextFrame(bool asReceived) override;
  double rate() const override { return _rate; }

 private:
  // One read of the next frame, from the start again at a file's end;
  // nothing when there is none.
  std::optional<SourceFrame> _read();

  cv::VideoCapture _capture;
  bool _loops;
  double _rate;         // 0 for a camera
  bool _raw = false;    // reads packets, not pixels: set by the first nextFrame(true)
  bool _asked = false;  // nextFrame(true) was called
};

// Whether capture decodes Motion JPEG, whose packets are whole JPEG streams.
bool deliversJpeg(const cv::VideoCapture& capture);

// Makes capture give its packets as they are, when they are JPEG streams;
// whether it does.
bool readPackets(cv::VideoCapture& capture);

// The next frame of capture: with packets, the JPEG stream when the viewers
// can decode it (an empty frame when not); else its pixels. Nothing when the
// capture gives no more.
std::optional<SourceFrame> readFrame(cv::VideoCapture& capture, bool packets);
