#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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
  // A JPEG file's bytes as they are, when the viewers can decode them and
  // they fit in a message; the pixels of any other image.
  SourceFrame nextFrame(bool asReceived) override;
  double rate() const override { return _rate; }

 private:
  // The next file in turn that read gives a frame for, skipping the others;
  // throws SourceError when none of them does.
  SourceFrame _nextRead(const std::function<std::optional<SourceFrame>(const std::string&)>& read);

  std::vector<std::string> _paths;
  std::size_t _next;
  double _rate;
};
