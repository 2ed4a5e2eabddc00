#include "ImageSource.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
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

bool isFolder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The files of a folder that read as images, in name order; or the file
// itself when path is one.
std::vector<std::string> imagesAt(const std::string& path) {
  std::vector<std::string> paths;
  std::error_code error;
  if (!isFolder(path)) {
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

ImageSource::ImageSource(const std::string& path, double rate, imaging::ImageLimits limits)
    : _paths(imagesAt(path)), _folder(isFolder(path)), _limits(limits), _next(0), _rate(rate) {
  if (_paths.empty()) {
    throw SourceError("holds no image that can be read");
  }
}

cv::Mat ImageSource::next() {
  return nextFrame(false).image;
}

SourceFrame ImageSource::nextFrame(bool asReceived) {
  while (!_paths.empty()) {
    _next %= _paths.size();
    const std::string path = _paths[_next];
    std::string why;
    SourceFrame frame = _read(path, asReceived, why);
    if (frame.isJpeg() || !frame.image.empty()) {
      ++_next;
      return frame;
    }
    if (!_folder) {
      throw SourceError(why);
    }
    std::cerr << "server: skipped the image " << path << ": " << why << std::endl;
    _paths.erase(_paths.begin() + static_cast<std::ptrdiff_t>(_next));
  }
  throw SourceError("none of its images can be read any more");
}

SourceFrame ImageSource::_read(const std::string& path, bool asReceived, std::string& why) const {
  if (asReceived && imaging::imageFileRefusal(path, _limits).empty()) {
    if (std::optional<encoding::Bytearray> bytes = smallFileBytes(path)) {
      if (const std::optional<jpeg::Shape> shape = jpeg::shapeOf(bytes->data(), bytes->size())) {
        return {{}, std::make_shared<const encoding::Bytearray>(std::move(*bytes)), *shape};
      }
    }
  }
  return {_decoded(path, why), nullptr, {}};
}

cv::Mat ImageSource::_decoded(const std::string& path, std::string& why) const {
  why = imaging::imageFileRefusal(path, _limits);
  if (!why.empty()) {
    return {};
  }
  try {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) {
      why = "it does not decode";
    }
    return image;
  } catch (const cv::Exception& error) {
    why = "it does not decode: " + reasonOf(error);
    return {};
  }
}
