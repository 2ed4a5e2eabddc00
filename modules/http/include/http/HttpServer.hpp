#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/ServerState.hpp"
#include "networking/Buffer.hpp"
#include "networking/TCPAbstraction.hpp"
#include "networking/ViewerStats.hpp"

namespace http {

// Streams served at once; a further /stream.mjpg request gets 503.
inline constexpr int kMaxStreams = 256;
// Connections of every kind at once; further ones are closed unanswered.
inline constexpr int kMaxConnections = 512;
// Memory of one connection: its request head, and its output buffer (a
// stream copies each frame into it on its way to the socket). A request head
// that does not fit gets 431.
inline constexpr std::size_t kConnectionMemory = 128 * 1024;

// The longest certificate or key file the HTTP side reads.
inline constexpr std::size_t kMaxTlsFile = 1024 * 1024;
// Connections from one address at once; further ones from it are closed
// unanswered, so that one peer cannot take every connection.
inline constexpr int kMaxConnectionsPerAddress = 64;
// How long a request head may take to arrive whole, counted from when the
// connection opened or its previous request was answered; then the
// connection is closed.
inline constexpr std::chrono::milliseconds kHeadDeadline{5000};

// Where the HTTP side listens, what it answers, and how it is protected.
struct HttpSettings {
  std::string bindAddress = "127.0.0.1";  // a name, a dotted IPv4 or an IPv6 literal
  int port = 0;                           // 0 lets the system choose a free port
  // On a loopback bind address, the Host names answered besides loopback
  // names and addresses; other requests get 421.
  std::vector<std::string> allowedHosts = {};
  std::chrono::milliseconds headDeadline = kHeadDeadline;
  int maxConnectionsPerAddress = kMaxConnectionsPerAddress;
  // A connection that takes or sends nothing for this long is closed; whole
  // seconds, as the library counts them (at least 1).
  std::chrono::seconds stallTimeout =
      std::chrono::duration_cast<std::chrono::seconds>(networking::kStallTimeout);
  // The count of TCP connections refused at the viewer limit, for /metrics;
  // asked for on the HTTP thread (none: 0).
  std::function<std::uint64_t()> tcpRefused = {};
  // PEM files of the certificate (chain) and its private key: HTTPS instead
  // of HTTP when both are given.
  std::string certificateFile;
  std::string keyFile;
  // A file of "user:crypt-hash" lines: every request needs one of their
  // logins (basic authentication) when given.
  std::string loginsFile;
  // The NATS side's figures, for /state and /metrics; asked for likewise
  // (none: no NATS side).
  std::function<std::optional<NatsState>()> nats = {};
};

// The HTTP side could not start.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The figures of the server's TCP viewers, asked for on the HTTP thread at
// every /state and /metrics request.
using ViewerSource = std::function<std::vector<networking::ViewerStats>()>;
// The ways the frames went out, asked for likewise; none: all zero.
using FramePathSource = std::function<FramePaths()>;

// An HTTP/1.1 server on a thread of its own (one event loop for every
// connection) that serves the newest published frame:
//   GET /              a page showing the stream and the state
//   GET /stream.mjpg   multipart/x-mixed-replace, one image/jpeg part per frame
//   GET /snapshot.jpg  the newest frame; 503 before the first
//   GET /state         the state as JSON
//   GET /metrics       the state in the Prometheus text format
// Each stream is a latest-frame-wins subscriber: at each part boundary it
// takes the newest frame it has not sent, so a slow reader skips frames and
// never holds up the others; one that takes nothing for
// networking::kStallTimeout is dropped.
class HttpServer {
 public:
  // Listens and starts serving. tcpViewers must stay callable until the
  // destructor returns. Throws HttpError, with the reason, when the bind
  // address does not resolve or cannot be listened on, or a file of the
  // settings cannot be used.
  HttpServer(const HttpSettings& settings, StreamDescription stream, ViewerSource tcpViewers,
             FramePathSource paths = {});
  // Ends every stream, closes every connection and stops the thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port listened on.
  int port() const;
  // The URL of the page: "https://[::1]:8080/".
  std::string url() const;
  // Whether it listens beyond the loopback interface in plain text, without
  // TLS and without asking for a login.
  bool exposedInPlainText() const;

  // Makes imageMessage the newest frame. It must be an image message
  // payload: "JP", the JPEG length as a packed int, the JPEG bytes, which
  // are served as they are, shared by every response and never copied.
  // Throws std::invalid_argument for anything else and keeps the newest
  // frame. Never waits for a client.
  void publish(std::shared_ptr<const networking::Buffer> imageMessage);

  // The state as /state shows it now.
  ServerState state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace http
