#include "Client.hpp"

#include <algorithm>
#include <any>
#include <exception>
#include <iostream>
#include <optional>
#include <typeinfo>
#include <utility>

#include "encoding/pack.hpp"
#include "imaging/JpegDecoder.hpp"
#include "imaging/PackImage.hpp"

namespace {

using encoding::Bytearray;
using encoding::List;
using networking::Buffer;

constexpr int kChunkSize = 2048;

// The packed value of a message, as a T. Throws for bytes that do not hold
// one well-formed packed T; what names T in the error. The type code is
// checked first, so that a message of another type is never unpacked: one of
// millions of small values would keep the receive thread busy for most of a
// second.
template <typename T>
T unpackMessage(const Bytearray& bytes, const char* what) {
  const std::string code = encoding::PackTraits<T>::code();
  if (bytes.size() < code.size() || !std::equal(code.begin(), code.end(), bytes.begin())) {
    throw std::runtime_error(std::string("the message holds no ") + what);
  }
  auto [next, value] = encoding::Packer::unpack(bytes, 0);
  return std::move(value.value<T>());
}

Bytearray bytesOf(const Buffer& message) {
  return Bytearray(message.data(), message.data() + message.length());
}

void reportIgnored(const std::exception& error) {
  std::cerr << "client: ignored a message: " << error.what() << std::endl;
}

// Rows, columns and channels as "480 x 640 x 3".
std::string shapeText(int rows, int cols, int channels) {
  return std::to_string(rows) + " x " + std::to_string(cols) + " x " + std::to_string(channels);
}

// The shape that a frame size message announces: its three ints, rows,
// columns and channels; empty for any other List.
std::string announcedShape(const List& size) {
  const auto isInt = [](const std::any& value) { return value.type() == typeid(int); };
  if (size.size() != 3 || !std::all_of(size.begin(), size.end(), isInt)) {
    return "";
  }
  return shapeText(std::any_cast<int>(size[0]), std::any_cast<int>(size[1]),
                   std::any_cast<int>(size[2]));
}

}  // namespace

Client::Client(std::chrono::milliseconds frameSizeWait)
    : TCPClientAbstraction(kChunkSize), _frameSizeWait(frameSizeWait) {}

void Client::start(ParsedArgs args) {
  const auto address = std::any_cast<std::string>(args["server"]);
  const auto port = std::any_cast<int>(args["port"]);
  std::cout << "initialize" << std::endl;
  initialize(address, port);
  _reached = connected;
  std::cout << "receive" << std::endl;
  const std::optional<Buffer> first = receiveWithin(_frameSizeWait);
  if (!first) {
    throw FrameSizeMissing("no frame size message from " + address + ":" + std::to_string(port) +
                           " within " + std::to_string(_frameSizeWait.count()) + " ms");
  }
  if (first->length() == 0) {
    finalize();
    return;
  }
  try {
    size = unpackMessage<List>(bytesOf(*first), "frame size list");
    _announcedShape = announcedShape(size);
  } catch (const std::exception& error) {
    reportIgnored(error);
  }
  _lastMessage = std::chrono::steady_clock::now().time_since_epoch().count();
  std::cout << "thread" << std::endl;
  passiveReceive([this](int sock, Buffer buffer) { incomingMessage(sock, buffer); });
}

void Client::incomingMessage(int /*sock*/, Buffer buffer) {
  _lastMessage = std::chrono::steady_clock::now().time_since_epoch().count();
  if (buffer.length() == 0) {
    return;
  }
  const auto arrival = recording::MjpegRecorder::Clock::now();
  const Bytearray bytes = bytesOf(buffer);
  cv::Mat image;
  try {
    const jpeg::CancelScope cancel(_stopping);
    image = unpackMessage<cv::Mat>(bytes, "image");
  } catch (const jpeg::Cancelled&) {
    return;  // the viewer is stopping
  } catch (const std::exception& error) {
    reportIgnored(error);
    return;
  }
  if (image.empty()) {
    std::cerr << "client: ignored a message: its JPEG stream does not decode" << std::endl;
    return;
  }
  _save(bytes, arrival);
  reportShapeChange(image);
  // The decoded image owns its pixels already: no copy before the swap.
  const std::lock_guard<std::mutex> lock(_mutexFrame);
  std::swap(_frame, image);
}

std::chrono::steady_clock::duration Client::silentFor() const {
  const std::chrono::steady_clock::time_point last(
      std::chrono::steady_clock::duration(_lastMessage.load()));
  return std::chrono::steady_clock::now() - last;
}

void Client::stop() {
  _stopping = true;
  std::cout << "finalize" << std::endl;
  finalize();
}

cv::Mat Client::currentFrame() {
  const std::lock_guard<std::mutex> lock(_mutexFrame);
  return _frame;
}

void Client::_save(const Bytearray& message, recording::MjpegRecorder::Clock::time_point arrival) {
  if (_saver == nullptr && _recorder == nullptr) {
    return;
  }
  // The message decoded as an image: its JPEG stream follows the image
  // message's head.
  const unsigned char* jpeg = message.data() + encoding::kImageMessageHead;
  const std::size_t length = message.size() - encoding::kImageMessageHead;
  if (_saver != nullptr) {
    try {
      _saver->save(jpeg, length);
    } catch (const std::exception& error) {
      std::cerr << "client: " << error.what() << std::endl;
    }
  }
  if (_recorder != nullptr) {
    try {
      _recorder->add(jpeg, length, arrival);
    } catch (const recording::RecordError& error) {
      std::cerr << "client: " << error.what() << "; the recording ends here" << std::endl;
      _recorder->close();
    }
  }
}

void Client::reportShapeChange(const cv::Mat& image) {
  const std::string shape = shapeText(image.rows, image.cols, image.channels());
  if (shape != _lastShape && !_announcedShape.empty() && shape != _announcedShape) {
    std::cerr << "client: images of " << shape << " (rows x columns x channels), not "
              << _announcedShape << " as announced, are shown at their own size" << std::endl;
  }
  _lastShape = shape;
}
