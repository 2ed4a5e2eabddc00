#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "FrameSource.hpp"

// An image file, or the images of a folder in name order, shown one after
// the other and from the first again after the last.
class ImageSource : public FrameSource {
 public:
  // Throws SourceError when path holds no image that can be read.
  ImageSource(const std::string& path, double rate);

  // Skips files that no longer read as images.
  cv::Mat next() override;
  double rate() const override { return _rate; }

 private:
  std::vector<std::string> _paths;
  std::size_t _next;
  double _rate;
};
