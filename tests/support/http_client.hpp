#pragma once

// A small HTTP/1.1 client over a raw loopback socket, for the tests and
// benchmarks of the HTTP side: whole responses, and the parts of a
// multipart/x-mixed-replace stream as they arrive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

#include "loopback.hpp"

namespace httpclient {

using namespace std::chrono_literals;

// A GET request for path that asks the server to close after responding.
inline std::string getRequest(const std::string& path, const std::string& connection = "close") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + connection + "\r\n\r\n";
}

// The local port of a connected peer's socket.
inline int localPort(const loopback::RawPeer& peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

inline std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Reads a response from a socket: its head, then its body, decoding chunked
// transfer coding, as far as the caller asks.
class ResponseReader {
 public:
  explicit ResponseReader(const loopback::RawPeer& peer) : _peer(peer) {}

  // Reads the status line and the header fields (names in lower case).
  void readHead(std::chrono::milliseconds deadline = loopback::kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::size_t headEnd;
    while ((headEnd = _raw.find("\r\n\r\n")) == std::string::npos) {
      _fill(end);
    }
    const std::string head = _raw.substr(0, headEnd + 2);
    _raw.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.compare(0, 5, "HTTP/") != 0 || statusLine.size() < 12) {
      throw std::runtime_error("not a status line: " + statusLine);
    }
    status = std::stoi(statusLine.substr(9, 3));
    for (std::size_t at = lineEnd + 2; at < head.size(); at = lineEnd + 2) {
      lineEnd = head.find("\r\n", at);
      const std::string line = head.substr(at, lineEnd - at);
      const std::size_t colon = line.find(':');
      std::size_t valueStart = colon + 1;
      while (valueStart < line.size() && line[valueStart] == ' ') {
        ++valueStart;
      }
      headers[lowerCase(line.substr(0, colon))] = line.substr(valueStart);
    }
    _chunked = lowerCase(headers["transfer-encoding"]) == "chunked";
  }

  // The body until size bytes are there, or until its end; returns whether
  // size bytes are there.
  bool readBody(std::size_t size, std::chrono::milliseconds deadline = loopback::kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (body.size() < size && !_ended) {
      readSome(end);
    }
    return body.size() >= size;
  }
  // The whole body, to the end of the response.
  void readToEnd(std::chrono::milliseconds deadline = loopback::kDeadline) {
    readBody(std::string::npos, deadline);
  }
  // Adds at least one byte to body, or ends it; throws when nothing arrives
  // before end.
  void readSome(std::chrono::steady_clock::time_point end) {
    if (!_decode()) {
      _fill(end);
    }
  }
  bool ended() const { return _ended; }
  // Forgets the response read, to read the next one on the same connection.
  void nextResponse() {
    status = 0;
    headers.clear();
    body.clear();
    _chunked = false;
    _ended = false;
  }

  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

 private:
  // Moves what the raw bytes hold of the body to body; false when more raw
  // bytes are needed.
  bool _decode() {
    if (!_chunked) {
      // A body of a stated length leaves what follows it, the next
      // response on a kept connection, for nextResponse.
      std::size_t taken = _raw.size();
      if (headers.count("content-length") > 0) {
        const std::size_t length = std::stoul(headers["content-length"]);
        taken = std::min(taken, length - std::min(length, body.size()));
        _ended = body.size() + taken >= length;
      }
      body.append(_raw, 0, taken);
      _raw.erase(0, taken);
      return _ended;
    }
    const std::size_t lineEnd = _raw.find("\r\n");
    if (lineEnd == std::string::npos) {
      return false;
    }
    const std::size_t size = std::stoul(_raw.substr(0, lineEnd), nullptr, 16);
    if (_raw.size() < lineEnd + 2 + size + 2) {
      return false;
    }
    body.append(_raw, lineEnd + 2, size);
    _raw.erase(0, lineEnd + 2 + size + 2);
    _ended = size == 0;
    return true;
  }

  void _fill(std::chrono::steady_clock::time_point end) {
    char scratch[65536];
    if (!loopback::readableBefore(_peer.fd(), end)) {
      throw std::runtime_error("no response before the deadline");
    }
    const ssize_t count = recv(_peer.fd(), scratch, sizeof scratch, 0);
    if (count <= 0) {
      if (!_chunked && headers.count("content-length") == 0 && status != 0) {
        _ended = true;  // a body that ends with the connection
        return;
      }
      throw std::runtime_error("connection closed before the response ended");
    }
    _raw.append(scratch, static_cast<std::size_t>(count));
  }

  const loopback::RawPeer& _peer;
  std::string _raw;
  bool _chunked = false;
  bool _ended = false;
};

// A complete response.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A connection to port from a loopback address of the caller's choice.
inline loopback::RawPeer peerFrom(const std::string& address, int port) {
  loopback::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error("cannot bind to " + address);
  }
  loopback::RawPeer peer(std::move(socket));
  peer.connectOpenSocket(port);
  return peer;
}

// Sends request bytes as they are on peer and reads the whole response.
inline Response roundTrip(const loopback::RawPeer& peer, const std::string& request) {
  peer.sendAll(loopback::Bytes(request.begin(), request.end()));
  ResponseReader reader(peer);
  reader.readHead();
  reader.readToEnd();
  return Response{reader.status, reader.headers, reader.body};
}

inline Response roundTrip(int port, const std::string& request) {
  return roundTrip(loopback::RawPeer(port), request);
}

inline Response get(int port, const std::string& path) {
  return roundTrip(port, getRequest(path));
}

// A reader of /stream.mjpg: the parts' JPEG bytes, one by one, each checked
// against the multipart framing: the body opens with a boundary line and a
// part head; every part's bytes end with the next boundary line and head.
class StreamReader {
 public:
  // Connects, asks for the stream and reads the response head. A receive
  // buffer of receiveBuffer bytes (0: the system's) lets a test fill it with
  // little data.
  explicit StreamReader(int port, int receiveBuffer = 0)
      : _peer(_openSocket(receiveBuffer)), _reader(_peer) {
    _peer.connectOpenSocket(port);
    const std::string request = getRequest("/stream.mjpg", "keep-alive");
    _peer.sendAll(loopback::Bytes(request.begin(), request.end()));
    _reader.readHead();
    const std::string type = _reader.headers["content-type"];
    const std::string prefix = "multipart/x-mixed-replace; boundary=";
    if (_reader.status != 200 || type.compare(0, prefix.size(), prefix) != 0) {
      throw std::runtime_error("not a stream: " + std::to_string(_reader.status) + " " + type);
    }
    _boundaryLine = "--" + type.substr(prefix.size()) + "\r\n";
    _take(_boundaryLine.size(), loopback::kDeadline);
    if (_reader.body.compare(0, _boundaryLine.size(), _boundaryLine) != 0) {
      throw std::runtime_error("the stream does not open with its boundary");
    }
    _reader.body.erase(0, _boundaryLine.size());
    _readPartHead(std::chrono::steady_clock::now() + loopback::kDeadline);
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The JPEG bytes of the next part; throws when the part is malformed or
  // does not arrive before the deadline.
  std::string nextPart(std::chrono::milliseconds deadline = loopback::kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    const std::string delimiter = "\r\n" + _boundaryLine;
    std::size_t partEnd;
    while ((partEnd = _reader.body.find(delimiter)) == std::string::npos) {
      _more(end);
    }
    std::string jpeg = _reader.body.substr(0, partEnd);
    _reader.body.erase(0, partEnd + delimiter.size());
    _readPartHead(end);
    return jpeg;
  }

  // Whether the server ends the stream or closes the connection before the
  // deadline; whatever arrives first is skipped.
  bool seesEnd(std::chrono::milliseconds deadline = loopback::kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    try {
      while (!_reader.ended()) {
        _reader.readSome(end);
        _reader.body.clear();
      }
      return true;
    } catch (const std::runtime_error& error) {
      return std::string(error.what()).find("closed") != std::string::npos;
    }
  }

  const loopback::RawPeer& peer() const { return _peer; }

 private:
  static loopback::RawPeer _openSocket(int receiveBuffer) {
    loopback::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer > 0) {
      setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    return loopback::RawPeer(std::move(socket));
  }
  void _more(std::chrono::steady_clock::time_point end) {
    if (_reader.ended()) {
      throw std::runtime_error("the stream ended");
    }
    _reader.readSome(end);
  }
  // Reads the head of a part, which must announce a JPEG image.
  void _readPartHead(std::chrono::steady_clock::time_point end) {
    std::size_t headEnd;
    while ((headEnd = _reader.body.find("\r\n\r\n")) == std::string::npos) {
      _more(end);
    }
    const std::string head = lowerCase(_reader.body.substr(0, headEnd + 2));
    if (head != "content-type: image/jpeg\r\n") {
      throw std::runtime_error("a part that is not image/jpeg: " + head);
    }
    _reader.body.erase(0, headEnd + 4);
  }
  void _take(std::size_t size, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (_reader.body.size() < size) {
      _more(end);
    }
  }

  loopback::RawPeer _peer;
  ResponseReader _reader;
  std::string _boundaryLine;
};

}  // namespace httpclient
