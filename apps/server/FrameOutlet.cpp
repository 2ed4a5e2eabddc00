/*
 * Takes one thread's frames through size check, demand check and packing to the send callback.
 * Without a pool, publish packs and sends before it returns; with one, it only submits, and what a
 * callback threw comes out of a later publish. The counters are atomic because _pack may run on
 * several encoder threads while paths reads them.
 */
#include "FrameOutlet.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "encoding/pack.hpp"
#include "imaging/PackImage.hpp"

namespace {

// Head room of the encoders over the source's rate, for the frames that take
// longer than the sample.
constexpr double kEncoderHeadRoom = 1.25;

}  // namespace

FrameOutlet::FrameOutlet(cv::Size announced, int encoders, Wanted wanted, Send send,
                         Resized resized)
    : _announced(announced),
      _wanted(std::move(wanted)),
      _send(std::move(send)),
      _resized(std::move(resized)) {
  if (encoders > 1) {
    _pool = std::make_unique<EncoderPool>(
        encoders, [this](const SourceFrame& frame) { return _pack(frame); }, _send);
  }
}

void FrameOutlet::publish(SourceFrame frame) {
  const jpeg::Shape size = frame.size();
  const cv::Size area(size.columns, size.rows);
  // Comes before the demand check, so the announced size is right for viewers who join later.
  if (frame.reopened && area != _announced) {
    _announced = area;
    _resized(size);
  }
  if (!_wanted()) {
    return;
  }
  // Only counted: the JPEG stream still goes out as it came.
  if (frame.isJpeg() && area != _announced) {
    ++_sizeDiffers;
  }
  if (_pool) {
    _pool->submit(std::move(frame));
  } else {
    _send(_pack(frame));
  }
}

FrameOutlet::Message FrameOutlet::_pack(const SourceFrame& frame) {
  if (frame.isJpeg()) {
    auto message = std::make_shared<const networking::Buffer>(
        encoding::packJpeg(frame.jpeg->data(), frame.jpeg->size()));
    // Counted after packing, so a frame whose packing threw is in neither count.
    ++_passedThrough;
    _lastPassedThrough = true;
    return message;
  }
  auto message = std::make_shared<const networking::Buffer>(encoding::Packer::pack(frame.image));
  ++_encoded;
  _lastPassedThrough = false;
  return message;
}

http::FramePaths FrameOutlet::paths() const {
  http::FramePaths paths;
  paths.encoded = _encoded;
  paths.passedThrough = _passedThrough;
  paths.sizeDiffers = _sizeDiffers;
  paths.dropped = _pool ? _pool->dropped() : 0;
  // Until a frame has been packed, last keeps its initial value.
  if (paths.encoded + paths.passedThrough > 0) {
    paths.last = _lastPassedThrough ? "passed through" : "encoded";
  }
  return paths;
}

int FrameOutlet::encodersFor(double rate, const cv::Mat& sample) {
  using Clock = std::chrono::steady_clock;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  encoding::Packer::pack(sample);  // the first encode sets up the encoder's tables
  const auto start = Clock::now();
  encoding::Packer::pack(sample);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // At 30 frames per second and 0.05 s an encode, 30 * 0.05 * 1.25 = 1.875 gives 2 encoders; a
  // rate of 0 gives 1 through the clamp.
  const double needed = std::ceil(rate * seconds * kEncoderHeadRoom);
  return std::clamp(static_cast<int>(needed), 1, cores);
}
