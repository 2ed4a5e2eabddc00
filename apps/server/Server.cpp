#include "Server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <any>
#include <limits>
#include <string>
#include <utility>

#include "Options.hpp"
#include "encoding/pack.hpp"
#include "imaging/PackImage.hpp"

namespace {

constexpr int kChunkSize = 2048;

}  // namespace

std::size_t viewerCapacity(bool http) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t reserve =
      kDescriptorReserve + (http ? static_cast<std::size_t>(http::kMaxConnections) : 0);
  const auto descriptors = static_cast<std::size_t>(
      std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<std::size_t>::max()));
  return descriptors > reserve ? descriptors - reserve : 1;
}

Server::Server(const cv::Mat& first)
    : TCPServerAbstraction(kChunkSize),
      size{first.rows, first.cols, first.channels()},
      sizeBuffer(encoding::Packer::pack(size)) {}

bool Server::clientIsConnecting(networking::ClientData datas) {
  sendTo(std::get<0>(datas), sizeBuffer);
  return true;
}

void Server::messageReceived(networking::ClientData /*datas*/, networking::Buffer /*buffer*/) {}

void Server::start(ParsedArgs args) {
  const auto interface = std::any_cast<std::string>(args["interface"]);
  const auto port = std::any_cast<int>(args["port"]);
  setBindAddress(std::any_cast<std::string>(args["bind"]));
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

void Server::serveHttp(const http::HttpSettings& settings, http::StreamDescription stream) {
  http::HttpSettings counted = settings;
  counted.tcpRefused = [this] { return refusedClients(); };
  _http = std::make_unique<http::HttpServer>(counted, std::move(stream),
                                             [this] { return viewerStats(); });
}

void Server::stop() {
  _http.reset();
  finalize();
}

void Server::publish(const cv::Mat& frame) {
  if (clients() == 0 && _http == nullptr) {
    return;
  }
  const auto message = std::make_shared<const networking::Buffer>(encoding::Packer::pack(frame));
  if (_http != nullptr) {
    _http->publish(message);
  }
  broadcast(message);
}
