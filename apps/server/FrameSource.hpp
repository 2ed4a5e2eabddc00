#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "encoding/pack.hpp"
#include "imaging/JpegDecoder.hpp"

// A frame as a source delivers it: its pixels, or the JPEG stream it came
// as, to be passed on without decoding it.
struct SourceFrame {
  cv::Mat image;                                    // empty for a JPEG stream
  std::shared_ptr<const encoding::Bytearray> jpeg;  // null for pixels
  jpeg::Shape shape;                                // of the JPEG stream's image
  // The first frame of a source opened again (a stream by URL that came
  // back), whose size may be new.
  bool reopened = false;

  bool isJpeg() const { return jpeg != nullptr; }
  // Rows, columns and channels.
  jpeg::Shape size() const {
    return isJpeg() ? shape : jpeg::Shape{image.rows, image.cols, image.channels()};
  }
};

// Where the server's frames come from: the seeded colours, a video file, a
// camera, images or a stream by URL. Every decoded frame is an 8-bit,
// three-channel BGR image.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next frame, a matrix of its own. Throws SourceError when the source
  // delivers no more frames.
  virtual cv::Mat next() = 0;
  // The next frame: as received when asReceived (the JPEG stream as it came
  // when the source delivers one that the viewers can decode, its pixels
  // otherwise), else its pixels; marked reopened when it is the first of a
  // source opened again. A source is read either with asReceived or
  // without it (or through next), never both.
  virtual SourceFrame nextFrame(bool /*asReceived*/) { return {next(), nullptr, {}}; }
  // Frames per second at which next is to be called; 0 when next itself
  // waits for the device's next frame.
  virtual double rate() const = 0;
  // Called from another thread when the frames are no longer wanted: makes
  // a next that waits for a stream to come back end soon, by SourceError.
  virtual void cancel() {}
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

// How a stream by URL waits.
struct UrlTiming {
  // The longest an open or a read may take before the stream counts as gone.
  std::chrono::milliseconds timeout{5000};
  // The pauses between attempts to open it again: the first, doubling up to
  // the last.
  std::chrono::milliseconds firstPause{500};
  std::chrono::milliseconds longestPause{5000};
};

// Opens the source that text names: kColoursSource, "camera:N" or a device
// path under /dev/ for a camera, an rtsp, rtsps, http or https URL, a folder
// of images, an image file, or a video file. fps is the rate the user asked
// for (0: none), which sets the pace of the sources without a rate of their
// own (colours and images); urlTiming, how a URL waits.
// Throws SourceError when the source does not open.
std::unique_ptr<FrameSource> openSource(const std::string& text, double fps,
                                        UrlTiming urlTiming = {});
