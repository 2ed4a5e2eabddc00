#include "Server.hpp"

#include <any>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "NatsState.hpp"
#include "encoding/pack.hpp"
#include "imaging/PackImage.hpp"

namespace {

constexpr int kChunkSize = 2048;

}  // namespace

Server::Server(const cv::Mat& first)
    : TCPServerAbstraction(kChunkSize),
      size{first.rows, first.cols, first.channels()},
      sizeBuffer(encoding::Packer::pack(size)),
      _greeting(std::make_shared<const networking::Buffer>(sizeBuffer)) {}

bool Server::clientIsConnecting(networking::ClientData datas) {
  std::shared_ptr<const networking::Buffer> greeting;
  {
    const std::lock_guard<std::mutex> lock(_greetingMutex);
    greeting = _greeting;
  }
  sendTo(std::get<0>(datas), *greeting);
  return true;
}

void Server::resize(const encoding::List& newSize) {
  auto greeting = std::make_shared<const networking::Buffer>(encoding::Packer::pack(newSize));
  const std::lock_guard<std::mutex> lock(_greetingMutex);
  _greeting.swap(greeting);
}

void Server::publishTo(const relay::ConnectionSettings& settings, const std::string& stream) {
  _origin = std::make_unique<relay::OriginPublisher>(settings, stream, [](const std::string& line) {
    std::cerr << "server: " << line << std::endl;
  });
}

void Server::messageReceived(networking::ClientData /*datas*/, networking::Buffer /*buffer*/) {}

void Server::start(ParsedArgs args) {
  const auto interface = std::any_cast<std::string>(args["interface"]);
  const auto port = std::any_cast<int>(args["port"]);
  initialize(interface, port);
  passiveReceive([this](networking::ClientData datas, networking::Buffer buffer) {
    messageReceived(datas, buffer);
  });
  listenToClients([this](networking::ClientData datas) { return clientIsConnecting(datas); });
}

void Server::serveHttp(const http::HttpSettings& settings, http::StreamDescription stream,
                       http::NatsSource nats) {
  if (_origin != nullptr) {
    nats = [this] { return std::optional(natsState(_origin->figures())); };
  }
  _http = std::make_unique<http::HttpServer>(
      settings, std::move(stream), [this] { return viewerStats(); }, std::move(nats));
}

int Server::httpPort() const {
  return _http->port();
}

void Server::stop() {
  _http.reset();    // first: its state reads the publisher's figures
  _origin.reset();
  finalize();
}

void Server::publish(const cv::Mat& frame) {
  if (clients() == 0 && _http == nullptr && _origin == nullptr) {
    return;
  }
  const auto message = std::make_shared<const networking::Buffer>(encoding::Packer::pack(frame));
  if (_origin != nullptr) {
    _origin->offer({frame.rows, frame.cols, frame.channels()}, message);
  }
  publishMessage(message);
}

void Server::publishMessage(const std::shared_ptr<const networking::Buffer>& message) {
  if (_http != nullptr) {
    _http->publish(message);
  }
  broadcast(message);
}
