#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

// Where the server's frames come from: the seeded colours, a video file, a
// camera, or images. Every frame is an 8-bit, three-channel BGR image.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next frame, a matrix of its own. Throws SourceError when the source
  // delivers no more frames.
  virtual cv::Mat next() = 0;
  // Frames per second at which next is to be called; 0 when next itself
  // waits for the device's next frame.
  virtual double rate() const = 0;
};

// A source that cannot be opened or delivers no more frames; what() says why.
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What failed, on one line: an OpenCV exception's own message without the
// place in OpenCV's sources, any other exception's what().
std::string reasonOf(const std::exception& error);

// The name of the seeded colours, the default source.
inline constexpr const char* kColoursSource = "colours";

// Opens the source that text names: kColoursSource, "camera:N" or a device
// path under /dev/ for a camera, a folder of images, an image file, or a
// video file. fps is the rate the user asked for (0: none), which sets the
// pace of the sources without a rate of their own (colours and images).
// Throws SourceError when the source does not open.
std::unique_ptr<FrameSource> openSource(const std::string& text, double fps);
