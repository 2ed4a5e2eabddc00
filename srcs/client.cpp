#include <any>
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
template <typename T>
T unpackMessage(const Buffer& message, const char* what) {
  const Bytearray bytes(message.data(), message.data() + message.length());
  auto [next, value] = encoding::Packer::unpack(bytes, 0);
  if (value.type() != typeid(T)) {
    throw std::runtime_error(std::string("the message holds no ") + what);
  }
  return std::move(value.value<T>());
}

void reportIgnored(const std::exception& error) {
  std::cerr << "client: ignored a message: " << error.what() << std::endl;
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
      image = unpackMessage<cv::Mat>(buffer, "image");
    } catch (const std::exception& error) {
      reportIgnored(error);
      return;
    }
    if (image.empty()) {
      std::cerr << "client: ignored a message: its JPEG stream does not decode" << std::endl;
      return;
    }
    image = image.clone();
    const std::lock_guard<std::mutex> lock(_mutexFrame);
    std::swap(_frame, image);
  }

  void stop() {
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
  std::mutex _mutexFrame;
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
