#include "Stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "http/HttpServer.hpp"

namespace http {

namespace {

// Bytes that the library asks of a content reader at most at once: as much
// as the connection's output buffer holds, so that a large frame goes out in
// few writes.
constexpr std::size_t kReadBlock = kConnectionMemory;

void peerOf(MHD_Connection* connection, std::string& address, int& port) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr || info->client_addr->sa_family != AF_INET) {
    return;
  }
  const auto* peer = reinterpret_cast<const sockaddr_in*>(info->client_addr);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer->sin_addr, text, sizeof text);
  address = text;
  port = ntohs(peer->sin_port);
}

// Whether the reader has closed its end or reset it. A stream's reader sends
// nothing after its request, and the library reads nothing while it sends, so
// this is the one way to notice a reader gone before writing to it; a
// connection suspended between frames would otherwise hold on to a reader
// that left until the second frame after it did.
bool peerClosed(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) {
    return false;
  }
  char byte;
  const ssize_t count = recv(info->connect_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

ssize_t readStream(void* stream, std::uint64_t /*position*/, char* out, std::size_t max) {
  try {
    return static_cast<Stream*>(stream)->read(out, max);
  } catch (const std::exception&) {
    return MHD_CONTENT_READER_END_WITH_ERROR;  // out of memory: this stream ends, no other
  }
}

void deleteStream(void* stream) {
  std::unique_ptr<Stream>(static_cast<Stream*>(stream));
}

}  // namespace

Stream::Stream(FrameHub& hub, MHD_Connection* connection)
    : _hub(hub), _connection(connection), _since(std::chrono::system_clock::now()) {
  peerOf(connection, _address, _port);
  _slot.queued(kStreamOpening.size());
  _hub.add(this);
}

Stream::~Stream() {
  _hub.remove(this);
}

ssize_t Stream::read(char* out, std::size_t max) {
  if (_opening < kStreamOpening.size()) {
    const std::size_t count = std::min(kStreamOpening.size() - _opening, max);
    std::memcpy(out, kStreamOpening.data() + _opening, count);
    _opening += count;
    _slot.wrote(count);
    return static_cast<ssize_t>(count);
  }
  if (_part == nullptr || _offset == _part->partSize()) {
    if (peerClosed(_connection)) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    FrameHub::Next next = _hub.next(*this, _connection);
    if (next.stopped) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (next.frame == nullptr) {
      return 0;
    }
    _part = std::move(next.frame);
    _offset = 0;
  }
  const std::size_t count = _part->copyPart(_offset, out, max);
  _offset += count;
  _slot.wrote(count);
  if (_offset == _part->partSize()) {
    _slot.completed();
  }
  return static_cast<ssize_t>(count);
}

networking::ViewerStats Stream::stats() const {
  networking::ViewerStats stats;
  stats.address = _address;
  stats.port = _port;
  stats.connectedSince = _since;
  _slot.fill(stats);
  return stats;
}

MHD_Response* createStreamResponse(FrameHub& hub, MHD_Connection* connection) {
  auto stream = std::make_unique<Stream>(hub, connection);
  MHD_Response* response = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, kReadBlock, readStream, stream.get(), deleteStream);
  if (response != nullptr) {
    stream.release();
  }
  return response;
}

}  // namespace http
