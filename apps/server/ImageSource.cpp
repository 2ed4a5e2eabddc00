#include "ImageSource.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "networking/TCPAbstraction.hpp"

namespace {

// The largest JPEG file passed on as it is: what a message holds, less the
// image message's own bytes. Larger ones are decoded and encoded again.
constexpr std::uintmax_t kLargestPassedFile = networking::kMaxFrameLength - 16;

// The whole of a file of at most kLargestPassedFile bytes; nothing for a
// larger one or one that cannot be read.
std::optional<encoding::Bytearray> smallFileBytes(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kLargestPassedFile) {
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  encoding::Bytearray bytes(static_cast<std::size_t>(size));
  if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    return std::nullopt;
  }
  return bytes;
}

// A file's pixels; nothing when it does not read as an image.
std::optional<SourceFrame> pixelsOf(const std::string& path) {
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) {
    return std::nullopt;
  }
  return SourceFrame{std::move(image), nullptr, {}};
}

// A file as it comes: its bytes when they are a JPEG stream, else its
// pixels; nothing when it does not read as an image.
std::optional<SourceFrame> frameAsReceived(const std::string& path) {
  if (std::optional<encoding::Bytearray> bytes = smallFileBytes(path)) {
    if (const std::optional<jpeg::Shape> shape = jpeg::shapeOf(bytes->data(), bytes->size())) {
      return SourceFrame{
          {}, std::make_shared<const encoding::Bytearray>(std::move(*bytes)), *shape};
    }
  }
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) {
    return std::nullopt;
  }
  return SourceFrame{std::move(image), nullptr, {}};
}

// The files of a folder that read as images, in name order; or the file
// itself when path is one.
std::vector<std::string> imagesAt(const std::string& path) {
  std::vector<std::string> paths;
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    paths.push_back(path);
  } else {
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      if (entry.is_regular_file(error)) {
        paths.push_back(entry.path().string());
      }
    }
    std::sort(paths.begin(), paths.end());
  }
  paths.erase(std::remove_if(paths.begin(), paths.end(),
                             [](const std::string& file) { return !cv::haveImageReader(file); }),
              paths.end());
  return paths;
}

}  // namespace

ImageSource::ImageSource(const std::string& path, double rate)
    : _paths(imagesAt(path)), _next(0), _rate(rate) {
  if (_paths.empty()) {
    throw SourceError("holds no image that can be read");
  }
}

cv::Mat ImageSource::next() {
  return _nextRead(pixelsOf).image;
}

SourceFrame ImageSource::nextFrame(bool asReceived) {
  return asReceived ? _nextRead(frameAsReceived) : _nextRead(pixelsOf);
}

SourceFrame ImageSource::_nextRead(
    const std::function<std::optional<SourceFrame>(const std::string&)>& read) {
  for (std::size_t tried = 0; tried < _paths.size(); ++tried) {
    const std::string& path = _paths[_next];
    _next = (_next + 1) % _paths.size();
    if (std::optional<SourceFrame> frame = read(path)) {
      return std::move(*frame);
    }
  }
  throw SourceError("none of its images can be read any more");
}
