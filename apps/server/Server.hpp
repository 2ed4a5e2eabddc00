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

  // Greets the viewers that connect from now on with a new frame size, which
  // the frames published to NATS carry from now on too.
  void resize(const encoding::List& newSize);

  // Publishes every frame to a NATS cluster too, until stop; call before
  // serveHttp, whose state then shows the publisher's figures. Throws
  // relay::SettingsError when libnats refuses the settings.
  void publishTo(const relay::ConnectionSettings& settings, const std::string& stream);

  // Serves the frames and the state over HTTP too, until stop; settings.nats
  // gives the NATS side's figures of a server without a publisher of its own
  // (an edge's). Throws http::HttpError when the address cannot be listened
  // on.
  void serveHttp(const http::HttpSettings& settings, http::StreamDescription stream,
                 http::FramePathSource paths = {});
  const http::HttpServer& http() const { return *_http; }

  void stop();

  // Whether anyone is there to receive a frame: nothing is encoded
  // otherwise. The HTTP side, when there is one, keeps every newest frame for
  // its snapshot and its next streams.
  bool wanted() const;

  // The one way out for frames: hands the image message to every viewer and
  // to the NATS publisher.
  void send(const std::shared_ptr<const networking::Buffer>& message);

  // The first frame's size, and its frame size message.
  encoding::List size;
  networking::Buffer sizeBuffer;

 private:
  // The frame size message for new viewers and the size it announces, for
  // the NATS publisher too; replaced by resize. _greetingMutex guards both
  // and is held only to copy or swap.
  std::mutex _greetingMutex;
  std::shared_ptr<const networking::Buffer> _greeting;
  relay::FrameSize _announced;
  std::unique_ptr<http::HttpServer> _http;          // none without --http
  std::unique_ptr<relay::OriginPublisher> _origin;  // none without --publish
};
