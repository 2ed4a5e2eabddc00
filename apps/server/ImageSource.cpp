#include "ImageSource.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

namespace {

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
  for (std::size_t tried = 0; tried < _paths.size(); ++tried) {
    const std::string& path = _paths[_next];
    _next = (_next + 1) % _paths.size();
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (!image.empty()) {
      return image;
    }
  }
  throw SourceError("none of its images can be read any more");
}
