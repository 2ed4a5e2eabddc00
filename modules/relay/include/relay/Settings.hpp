#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// Serving past one machine: an origin publishes every image message to a NATS
// cluster, edges take them from there and serve their own viewers.
namespace relay {

// Room kept in each message for the headers (FrameHeaders take under 200
// bytes).
inline constexpr std::size_t kHeaderRoom = 1024;
// The max_payload of every node (deploy/nats/settings.conf): 8 MiB.
inline constexpr std::size_t kMaxPayload = 8u * 1024u * 1024u;
// The most bytes an image message may have to travel through NATS: what
// max_payload leaves beside the headers.
inline constexpr std::size_t kMaxFrameLength = kMaxPayload - kHeaderRoom;
// The longest stream name.
inline constexpr std::size_t kMaxStreamNameLength = 64;
// The stream of an origin without --stream.
inline constexpr const char* kDefaultStream = "default";

// A server list, stream name or credentials file that cannot be used; what()
// says why, without any password.
class SettingsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A line for the user (stderr), called on any thread.
using Report = std::function<void(const std::string& line)>;

// How a client reaches the cluster.
struct ConnectionSettings {
  std::vector<std::string> servers;  // nats:// or tls:// URLs, the nearest first
  std::string user;                  // empty: none, or the one in the URLs
  std::string password;
  std::string caFile;    // TLS: the certificates that the servers' must chain to
  std::string certFile;  // TLS: the client's own certificate and key, when the
  std::string keyFile;   // servers verify clients
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds pingInterval{1000};
  int maxPingsOut = 2;
  std::chrono::milliseconds reconnectWait{100};
  // How long one write to the server may take before the connection counts as
  // broken: above one frame's transfer time on the slowest link (4 MiB take
  // about 35 ms at 1 Gb/s; 200 ms leave room for a busy LAN).
  std::chrono::milliseconds writeDeadline{200};
};

// The servers of a comma-separated list of nats://host:port or
// tls://host:port URLs, each perhaps with user:password@. Throws
// SettingsError for anything else.
std::vector<std::string> parseServers(const std::string& text);

// Where an edge's frames come from: nats://...[,...]/NAME.
struct StreamSource {
  std::vector<std::string> servers;
  std::string stream;
};

// Whether text names a NATS source (starts with nats:// or tls://).
bool isStreamSource(const std::string& text);
// The servers and stream of a source. Throws SettingsError.
StreamSource parseStreamSource(const std::string& text);

// Throws SettingsError unless name has 1 to kMaxStreamNameLength letters,
// digits, '-' and '_'.
void checkStreamName(const std::string& name);

// The subject that carries the stream's frames, and the one its origin
// answers requests for the newest frame on.
std::string framesSubject(const std::string& stream);
std::string infoSubject(const std::string& stream);

// url without its user:password@, for lines, /state and /metrics.
std::string withoutLogin(const std::string& url);

// Fills settings.user and settings.password from file, a line
// "user:password", or, with no file, from the environment variables
// FRAMESTREAM_NATS_USER and FRAMESTREAM_NATS_PASSWORD when set. Throws
// SettingsError when the file cannot be read or has no such line.
void loadCredentials(ConnectionSettings& settings, const std::string& file);

}  // namespace relay
