#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "FrameSource.hpp"
#include "imaging/ImageHeader.hpp"

// An image file, or the images of a folder in name order, shown one after
// the other and from the first again after the last. Each image's header is
// read before it is decoded, and an image beyond limits is not decoded.
class ImageSource : public FrameSource {
 public:
  // Throws SourceError when path holds no file that reads as an image.
  ImageSource(const std::string& path, double rate, imaging::ImageLimits limits = {});

  // The next image. An image of a folder that is refused or does not decode
  // leaves the round with one line on stderr; an image file alone that does
  // so, or a folder left without images, throws SourceError saying why.
  cv::Mat next() override;
  // As received, a JPEG file's bytes as they are, when the viewers can decode
  // them and they fit in a message; the pixels of any other image.
  SourceFrame nextFrame(bool asReceived) override;
  double rate() const override { return _rate; }

 private:
  // The image at path decoded; empty, with why set, when it is refused or
  // does not decode.
  cv::Mat _decoded(const std::string& path, std::string& why) const;
  // The image at path as received, or decoded; empty, with why set, when it
  // is refused or does not decode.
  SourceFrame _read(const std::string& path, bool asReceived, std::string& why) const;

  std::vector<std::string> _paths;
  const bool _folder;
  const imaging::ImageLimits _limits;
  std::size_t _next;
  double _rate;
};
