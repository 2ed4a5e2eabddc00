#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <opencv2/core.hpp>

#include "encoding/traits.hpp"
#include "http/HttpServer.hpp"
#include "networking/Buffer.hpp"
#include "networking/TCPServer.hpp"
#include "options/ArgumentParser.hpp"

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

  // Greets the viewers that connect from now on with a new frame size.
  void resize(const encoding::List& newSize);

  // Viewers have nothing to say: their messages are discarded.
  void messageReceived(networking::ClientData datas, networking::Buffer buffer);

  // Listens on the options' "interface" and "port", for as many viewers as
  // "max-viewers" says (0: viewerCapacity); ends the process with status 1
  // when it cannot.
  void start(ParsedArgs args);

  // Serves the frames and the state over HTTP too, until stop. Throws
  // http::HttpError when the address cannot be listened on.
  void serveHttp(const http::HttpSettings& settings, http::StreamDescription stream,
                 http::FramePathSource paths = {});
  int httpPort() const;

  void stop();

  // Whether anyone is there to receive a frame: nothing is encoded
  // otherwise. The HTTP side, when there is one, keeps every newest frame for
  // its snapshot and its next streams.
  bool wanted() const;

  // The one way out for frames: hands the image message to every viewer.
  void send(const std::shared_ptr<const networking::Buffer>& message);

  encoding::List size;
  // The frame size message; replaced by resize under _sizeMutex.
  networking::Buffer sizeBuffer;

 private:
  std::mutex _sizeMutex;                    // guards sizeBuffer; held only to copy or swap
  std::unique_ptr<http::HttpServer> _http;  // none without --http
};
