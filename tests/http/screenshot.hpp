#pragma once

// What the browser tests look for in a screenshot.

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace screenshot {

// The share of a 640 x 480 frame's area that shows colour (within a little
// of each channel) in the PNG screenshot; 0 when there is no such file.
inline double shareInColour(const std::string& png, const cv::Scalar& colour) {
  const cv::Mat shot = cv::imread(png, cv::IMREAD_COLOR);
  if (shot.empty()) {
    return 0;
  }
  cv::Mat matching;
  cv::inRange(shot, colour - cv::Scalar::all(8), colour + cv::Scalar::all(8), matching);
  return cv::countNonZero(matching) / (640.0 * 480.0);
}

}  // namespace screenshot
