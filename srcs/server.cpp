#include <any>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "ArgumentParser.hpp"
#include "PackImage.hpp"
#include "Window.hpp"
#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "networking/Buffer.hpp"
#include "networking/TCPServer.hpp"

namespace {

using encoding::List;
using networking::Buffer;
using networking::ClientData;

constexpr int kChunkSize = 2048;
constexpr int kRows = 480;
constexpr int kColumns = 640;
constexpr int kChannels = 3;
constexpr int64_t kRepaintEvery = 500;
constexpr uint64_t kColourSeed = 12345;
constexpr const char* kWindowTitle = "emitted frame";

}  // namespace

// The frame server: greets every viewer with the frame size message and
// broadcasts the frame as an image message on each repaint.
class Server : private networking::TCPServerAbstraction {
 public:
  Server()
      : TCPServerAbstraction(kChunkSize),
        _frame(kRows, kColumns, CV_8UC3),
        size{kRows, kColumns, kChannels},
        sizeBuffer(encoding::Packer::pack(size)) {}

  bool clientIsConnecting(ClientData datas) {
    sendTo(std::get<0>(datas), sizeBuffer);
    return true;
  }

  // Viewers have nothing to say: their messages are discarded.
  void messageReceived(ClientData /*datas*/, Buffer /*buffer*/) {}

  void start(ParsedArgs args) {
    const auto interface = std::any_cast<std::string>(args["interface"]);
    const auto port = std::any_cast<int>(args["port"]);
    initialize(interface, port);
    passiveReceive([this](ClientData datas, Buffer buffer) { messageReceived(datas, buffer); });
    listenToClients([this](ClientData datas) { return clientIsConnecting(datas); });
  }

  void stop() { finalize(); }

  void sendAll(Buffer b) {
    if (clients() == 0) {
      return;
    }
    broadcast(std::make_shared<const Buffer>(std::move(b)));
  }

  cv::Mat _frame;
  List size;
  Buffer sizeBuffer;
};

namespace {

// Paints the whole frame in the generator's next colour: red, green, blue.
void repaint(cv::Mat& frame, cv::RNG& rng) {
  const int red = rng.uniform(0, 255);
  const int green = rng.uniform(0, 255);
  const int blue = rng.uniform(0, 255);
  frame.setTo(cv::Scalar(blue, green, red));
}

// The main loop, until x is pressed in the window. The frame is shown again
// only when it has changed: showing an unchanged image costs the window back
// end a processor core for nothing.
void serveFrames(Server& server, cv::RNG& rng, const DisplayConnection& display) {
  cv::namedWindow(kWindowTitle, cv::WINDOW_AUTOSIZE);
  bool changed = true;
  for (int64_t turn = 0;; ++turn) {
    if (changed) {
      cv::imshow(kWindowTitle, server._frame);
      changed = false;
    }
    if (turn % kRepaintEvery == 0) {
      repaint(server._frame, rng);
      changed = true;
      server.sendAll(Buffer(encoding::Packer::pack(server._frame)));
    }
    if (quitKeyPressed(display)) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ArgumentParser parser;
  parser.add_argument<std::string>('i', "interface", "", "store", true, "");
  parser.add_argument<int>('p', "port", 12345, "store", true, "");
  const ParsedArgs args = parser.parse_args(argc, argv);
  const DisplayConnection display;
  if (!displayAvailable(display, "server", kWindowTitle)) {
    return 1;
  }

  cv::RNG rng(kColourSeed);
  Server server;
  std::cout << "pre start" << std::endl;
  server.start(args);
  std::cout << "port start" << std::endl;
  try {
    serveFrames(server, rng, display);
  } catch (const std::exception& error) {
    server.stop();
    std::cerr << "server: " << error.what() << std::endl;
    return 1;
  }
  server.stop();
  return 0;
}
