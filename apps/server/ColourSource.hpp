#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "FrameSource.hpp"

// The seeded colours: 480 x 640 frames, each painted in one colour that a
// cv::RNG seeded with 12345 draws, so every run shows the same sequence.
class ColourSource : public FrameSource {
 public:
  static constexpr int kRows = 480;
  static constexpr int kColumns = 640;
  static constexpr uint64_t kSeed = 12345;

  // rate: the frames per second at which the colours are shown.
  explicit ColourSource(double rate) : _rate(rate), _rng(kSeed) {}

  cv::Mat next() override {
    cv::Mat frame(kRows, kColumns, CV_8UC3);
    repaint(frame, _rng);
    return frame;
  }
  double rate() const override { return _rate; }

  // Paints the whole frame in the generator's next colour: three draws from
  // 0 to 254, taken as red, green and blue.
  static void repaint(cv::Mat& frame, cv::RNG& rng) {
    const int red = rng.uniform(0, 255);
    const int green = rng.uniform(0, 255);
    const int blue = rng.uniform(0, 255);
    frame.setTo(cv::Scalar(blue, green, red));
  }

 private:
  double _rate;
  cv::RNG _rng;
};
