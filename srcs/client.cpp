#include <algorithm>
#include <any>
#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "ArgumentParser.hpp"
#include "JpegDecoder.hpp"
#include "PackImage.hpp"
#include "Window.hpp"
#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "networking/Buffer.hpp"
#include "networking/Exception.hpp"
#include "networking/TCPClient.hpp"

namespace {

using encoding::Bytearray;
using encoding::List;
using networking::Buffer;

constexpr int kChunkSize = 2048;
constexpr const char* kWindowTitle = "received frame";

// The packed value that a message carries, as a T. Throws for a message
// that does not hold one well-formed packed T; what names T in the error.
// The type code is checked first, so that a message of another type is never
// unpacked: one of millions of small values would keep the receive thread
// busy for most of a second.
template <typename T>
T unpackMessage(const Buffer& message, const char* what) {
  const std::string code = encoding::PackTraits<T>::code();
  const unsigned char* bytes = message.data();
  if (static_cast<std::size_t>(message.length()) < code.size() ||
      !std::equal(code.begin(), code.end(), bytes)) {
    throw std::runtime_error(std::string("the message holds no ") + what);
  }
  auto [next, value] = encoding::Packer::unpack(Bytearray(bytes, bytes + message.length()), 0);
  return std::move(value.value<T>());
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

// The frame viewer: reads the frame size message, then keeps the latest
// image that the receive thread decoded.
class Client : private networking::TCPClientAbstraction {
 public:
  Client() : TCPClientAbstraction(kChunkSize) {}

  // Connects and reads the frame size message. A message that is no packed
  // List is ignored like any unusable message; a lost connection throws
  // DisconnectedException.
  void start(ParsedArgs args) {
    const auto address = std::any_cast<std::string>(args["server"]);
    const auto port = std::any_cast<int>(args["port"]);
    std::cout << "initialize" << std::endl;
    initialize(address, port);
    std::cout << "receive" << std::endl;
    const Buffer first = receive();
    if (first.length() == 0) {
      finalize();
      return;
    }
    try {
      size = unpackMessage<List>(first, "frame size list");
      _announcedShape = announcedShape(size);
    } catch (const std::exception& error) {
      reportIgnored(error);
    }
    std::cout << "thread" << std::endl;
    passiveReceive([this](int sock, Buffer buffer) { incomingMessage(sock, buffer); });
  }

  // On the receive thread. Anything but a decodable image is ignored, so the
  // window keeps showing the last good image.
  void incomingMessage(int /*sock*/, Buffer buffer) {
    if (buffer.length() == 0) {
      return;
    }
    cv::Mat image;
    try {
      const jpeg::CancelScope cancel(_stopping);
      image = unpackMessage<cv::Mat>(buffer, "image");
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
    reportShapeChange(image);
    image = image.clone();
    const std::lock_guard<std::mutex> lock(_mutexFrame);
    std::swap(_frame, image);
  }

  // Cancels a decode in progress on the receive thread, so that finalize
  // does not wait for it.
  void stop() {
    _stopping = true;
    std::cout << "finalize" << std::endl;
    finalize();
  }

  bool alive() { return connected; }

  // The current image, sharing its pixels; empty before the first one.
  cv::Mat currentFrame() {
    const std::lock_guard<std::mutex> lock(_mutexFrame);
    return _frame;
  }

  cv::Mat _frame;
  List size;

 private:
  // On the receive thread: an image of another shape than the frame size
  // message announced is shown all the same, and its shape reported on
  // standard error once, when images change to it.
  void reportShapeChange(const cv::Mat& image) {
    const std::string shape = shapeText(image.rows, image.cols, image.channels());
    if (shape != _lastShape && !_announcedShape.empty() && shape != _announcedShape) {
      std::cerr << "client: images of " << shape << " (rows x columns x channels), not "
                << _announcedShape << " as announced, are shown at their own size" << std::endl;
    }
    _lastShape = shape;
  }

  std::mutex _mutexFrame;
  // Set by stop: makes a decode in progress end (jpeg::CancelScope).
  std::atomic<bool> _stopping{false};
  // Written by start before the receive thread exists, then read by it.
  std::string _announcedShape;
  // The receive thread's own: the shape of the last image decoded.
  std::string _lastShape;
};

namespace {

// The display loop, until x is pressed or the connection is gone. Each
// image is shown once, when it arrives: showing an unchanged image costs the
// window back end a processor core for nothing.
void showFrames(Client& client, const DisplayConnection& display) {
  cv::namedWindow(kWindowTitle, cv::WINDOW_AUTOSIZE);
  // Holding the last image shown keeps its pixels allocated, so a newer
  // image never has the same address.
  cv::Mat shown;
  while (client.alive()) {
    const cv::Mat current = client.currentFrame();
    if (!current.empty() && current.data != shown.data) {
      cv::imshow(kWindowTitle, current);
      shown = current;
    }
    if (quitKeyPressed(display)) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Client client;
  ArgumentParser parser;
  parser.add_argument<std::string>('s', "server", "127.0.0.1", "store", true, "");
  parser.add_argument<int>('p', "port", 12345, "store", true, "");
  const ParsedArgs args = parser.parse_args(argc, argv);
  const DisplayConnection display;
  if (!displayAvailable(display, "client", kWindowTitle)) {
    return 1;
  }

  try {
    client.start(args);
    showFrames(client, display);
    client.stop();
  } catch (const networking::DisconnectedException&) {
    std::cout << "Plantage du serveur et/ou de la connexion" << std::endl;
    client.stop();
  } catch (const std::exception& error) {
    client.stop();
    std::cerr << "client: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
