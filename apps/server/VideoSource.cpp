#include "VideoSource.hpp"

#include <array>
#include <memory>
#include <string>

namespace {

// Rate of a video file that does not state its own.
constexpr double kDefaultVideoRate = 25;
constexpr const char* kCameraPrefix = "camera:";
// The back ends that may read a video file, in the order tried. The others
// that OpenCV would try are for cameras and image sequences, and load
// plugins that the program has no use for.
constexpr cv::VideoCaptureAPIs kFileBackEnds[] = {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG};
// Packets in a row that are no usable JPEG stream before a Motion JPEG
// source counts as delivering no more frames.
constexpr int kMostUnusablePackets = 100;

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

// The four characters of a codec's tag.
std::string fourccText(double value) {
  const auto code = static_cast<unsigned int>(value);
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    text += static_cast<char>((code >> shift) & 0xFFu);
  }
  return text;
}

}  // namespace

bool deliversJpeg(const cv::VideoCapture& capture) {
  // FFmpeg's tag for Motion JPEG in a container, and the start of its codec
  // name where the stream has no tag (an HTTP multipart stream).
  static const std::array<std::string, 4> kJpegTags{"MJPG", "mjpe", "AVRn", "jpeg"};
  const std::string tag = fourccText(capture.get(cv::CAP_PROP_FOURCC));
  for (const std::string& jpegTag : kJpegTags) {
    if (tag == jpegTag) {
      return true;
    }
  }
  return false;
}

bool readPackets(cv::VideoCapture& capture) {
  return deliversJpeg(capture) && capture.set(cv::CAP_PROP_FORMAT, -1);
}

std::optional<SourceFrame> readFrame(cv::VideoCapture& capture, bool packets) {
  cv::Mat read;
  if (!capture.read(read) || read.empty()) {
    return std::nullopt;
  }
  if (!packets) {
    return SourceFrame{read, nullptr, {}};
  }
  const unsigned char* begin = read.ptr();
  const std::size_t size = read.total() * read.elemSize();
  const std::optional<jpeg::Shape> shape = jpeg::shapeOf(begin, size);
  if (!shape) {
    return SourceFrame{};
  }
  return SourceFrame{{}, std::make_shared<const encoding::Bytearray>(begin, begin + size), *shape};
}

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

std::optional<SourceFrame> VideoSource::_read() {
  std::optional<SourceFrame> frame = readFrame(_capture, _raw);
  if (!frame && _loops && _capture.set(cv::CAP_PROP_POS_FRAMES, 0)) {
    frame = readFrame(_capture, _raw);
  }
  return frame;
}

cv::Mat VideoSource::next() {
  const std::optional<SourceFrame> frame = _read();
  if (!frame || frame->image.empty()) {
    throw SourceError("it delivers no more frames");
  }
  return frame->image;
}

SourceFrame VideoSource::nextFrame(bool asReceived) {
  if (!asReceived) {
    return {next(), nullptr, {}};
  }
  if (!_asked) {
    _asked = true;
    _raw = readPackets(_capture);
  }
  for (int unusable = 0; unusable < kMostUnusablePackets; ++unusable) {
    std::optional<SourceFrame> frame = _read();
    if (!frame) {
      break;
    }
    if (frame->isJpeg() || !frame->image.empty()) {
      return std::move(*frame);
    }
  }
  throw SourceError("it delivers no more frames");
}
