#include "ImageSource.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

namespace {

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
  while (!_paths.empty()) {
    _next %= _paths.size();
    const std::string path = _paths[_next];
    std::string why;
    cv::Mat image = _decoded(path, why);
    if (!image.empty()) {
      ++_next;
      return image;
    }
    if (!_folder) {
      throw SourceError(why);
    }
    std::cerr << "server: skipped the image " << path << ": " << why << std::endl;
    _paths.erase(_paths.begin() + static_cast<std::ptrdiff_t>(_next));
  }
  throw SourceError("none of its images can be read any more");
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
