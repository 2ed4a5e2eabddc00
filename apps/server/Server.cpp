/*
 * Accepts TCP viewers, greets each with the frame size and passes every encoded frame on to NATS,
 * HTTP and the viewers. The constructor prepares the greeting, publishTo and serveHttp add the
 * optional outlets, and send feeds whichever exist. The greeting and the size it announces change
 * together under one mutex, since viewers connect while frames are sent. publishTo has to come
 * before serveHttp, and stop takes the outlets down in the reverse order.
 */
#include "Server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <any>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "NatsState.hpp"
#include "Options.hpp"
#include "encoding/pack.hpp"
#include "imaging/PackImage.hpp"

namespace {

constexpr int kChunkSize = 2048;

}  // namespace

// A limit of 1024 without HTTP leaves 1024 - 64 = 960 viewers. Comparing before subtracting keeps
// the unsigned difference from wrapping round when the limit is below the reserve.
std::size_t viewerCapacity(bool http) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t reserve =
      kDescriptorReserve + (http ? static_cast<std::size_t>(http::kMaxConnections) : 0);
  // rlim_t can be wider than std::size_t, and an unlimited setting is its largest value, so it is
  // capped before the cast.
  const auto descriptors = static_cast<std::size_t>(
      std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<std::size_t>::max()));
  return descriptors > reserve ? descriptors - reserve : 1;
}

// Each initialiser uses the one before it: sizeBuffer packs size and _greeting copies sizeBuffer.
// Members are initialised in the order the class declares them, so that order has to stay.
Server::Server(const cv::Mat& first)
    : TCPServerAbstraction(kChunkSize),
      size{first.rows, first.cols, first.channels()},
      sizeBuffer(encoding::Packer::pack(size)),
      _greeting(std::make_shared<const networking::Buffer>(sizeBuffer)),
      _announced{first.rows, first.cols, first.channels()} {}

bool Server::clientIsConnecting(networking::ClientData datas) {
  std::shared_ptr<const networking::Buffer> greeting;
  {
    const std::lock_guard<std::mutex> lock(_greetingMutex);
    // Copying the pointer keeps the buffer alive after a resize, so the send needs no lock and a
    // slow viewer cannot hold up resize or send.
    greeting = _greeting;
  }
  sendTo(std::get<0>(datas), *greeting);
  return true;
}

// Packing and the casts come before the lock, so a list with a missing or wrongly typed entry
// throws with both members unchanged. After the swap the old greeting is released once the lock is
// gone.
void Server::resize(const encoding::List& newSize) {
  auto greeting = std::make_shared<const networking::Buffer>(encoding::Packer::pack(newSize));
  const relay::FrameSize announced{std::any_cast<int>(newSize.at(0)),
                                   std::any_cast<int>(newSize.at(1)),
                                   std::any_cast<int>(newSize.at(2))};
  const std::lock_guard<std::mutex> lock(_greetingMutex);
  _greeting.swap(greeting);
  _announced = announced;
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
  setBindAddress(std::any_cast<std::string>(args["bind"]));
  // Must precede viewerCapacity, which would otherwise count with the old limit.
  initialize(interface, port);  // raises the descriptor limit first
  const auto maxViewers = std::any_cast<int>(args["max-viewers"]);
  setMaxClients(maxViewers > 0 ? static_cast<std::size_t>(maxViewers)
                               : viewerCapacity(std::any_cast<int>(args["http"]) != kHttpOff));
  setMaxIncomingFrameLength(kMaxViewerMessage);
  passiveReceive([this](networking::ClientData datas, networking::Buffer buffer) {
    messageReceived(datas, buffer);
  });
  listenToClients([this](networking::ClientData datas) { return clientIsConnecting(datas); });
}

void Server::serveHttp(const http::HttpSettings& settings, http::StreamDescription stream,
                       http::FramePathSource paths) {
  http::HttpSettings counted = settings;
  counted.tcpRefused = [this] { return refusedClients(); };
  // Decided once, here: a publisher made later would not show in the state. Without one, the
  // caller's settings.nats stays in force.
  if (_origin != nullptr) {
    counted.nats = [this] { return std::optional(natsState(_origin->figures())); };
  }
  _http = std::make_unique<http::HttpServer>(
      counted, std::move(stream), [this] { return viewerStats(); }, std::move(paths));
}

void Server::stop() {
  _http.reset();  // first: its state reads the publisher's figures
  _origin.reset();
  finalize();
}

bool Server::wanted() const {
  return clients() != 0 || _http != nullptr || _origin != nullptr;
}

void Server::send(const std::shared_ptr<const networking::Buffer>& message) {
  if (_origin != nullptr) {
    relay::FrameSize announced;
    {
      const std::lock_guard<std::mutex> lock(_greetingMutex);
      // Copied under the lock, so that offer runs without it.
      announced = _announced;
    }
    _origin->offer(announced, message);
  }
  if (_http != nullptr) {
    _http->publish(message);
  }
  broadcast(message);
}
