#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "encoding/traits.hpp"
#include "http/HttpServer.hpp"
#include "networking/Buffer.hpp"
#include "networking/TCPServer.hpp"
#include "options/ArgumentParser.hpp"
#include "relay/OriginPublisher.hpp"

// The longest message the server takes from a viewer: viewers send nothing
// that it uses, so a peer can make it hold at most this for a message.
inline constexpr std::uint32_t kMaxViewerMessage = 64 * 1024;
// Descriptors kept from the TCP viewers for the process's own needs: its
// listening sockets, event sets and wake events, the display, a source's
// files and its decoder's, the standard streams.
inline constexpr std::size_t kDescriptorReserve = 64;

// How many TCP viewers the descriptor limit leaves room for after the
// reserve, and after the HTTP side's connections when http; at least 1.
std::size_t viewerCapacity(bool http);

// The frame server: greets every viewer with the frame size message and
// sends it every image message that is published.
class Server : private networking::TCPServerAbstraction {
 public:
  // first: the first frame, whose rows, columns and channels the frame size
  // message announces.
  explicit Server(const cv::Mat& first);

  bool clientIsConnecting(networking::ClientData datas);

  // Viewers have nothing to say: their messages are discarded.
  void messageReceived(networking::ClientData datas, networking::Buffer buffer);

  // Listens on the options' "interface" and "port", for as many viewers as
  // "max-viewers" says (0: viewerCapacity); ends the process with status 1
  // when it cannot.
  void start(ParsedArgs args);

  // Greets the viewers that connect from now on with a new frame size.
  void resize(const encoding::List& newSize);

  // Publishes every frame to a NATS cluster too, until stop; call before
  // serveHttp, whose state then shows the publisher's figures. Throws
  // relay::SettingsError when libnats refuses the settings.
  void publishTo(const relay::ConnectionSettings& settings, const std::string& stream);

  // Serves the frames and the state over HTTP too, until stop; settings.nats
  // gives the NATS side's figures of a server without a publisher of its own
  // (an edge's). Throws http::HttpError when the address cannot be listened
  // on.
  void serveHttp(const http::HttpSettings& settings, http::StreamDescription stream);
  int httpPort() const;

  void stop();

  // The one way out for frames: packs the frame into an image message, once,
  // and hands it to every viewer and the NATS publisher. Nothing is encoded
  // while no one is there to receive it; the HTTP side, when there is one,
  // keeps every newest frame for its snapshot and its next streams.
  void publish(const cv::Mat& frame);
  // Hands an image message, packed already (an edge's, as received), to
  // every viewer.
  void publishMessage(const std::shared_ptr<const networking::Buffer>& message);

  // The first frame's size, and its frame size message.
  encoding::List size;
  networking::Buffer sizeBuffer;

 private:
  std::mutex _greetingMutex;  // guards _greeting; held only to copy or swap
  std::shared_ptr<const networking::Buffer> _greeting;  // the frame size message for new viewers
  std::unique_ptr<http::HttpServer> _http;              // none without --http
  std::unique_ptr<relay::OriginPublisher> _origin;      // none without --publish
};
