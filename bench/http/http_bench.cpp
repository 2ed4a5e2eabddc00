// The cost of serving frames to many readers over HTTP (/stream.mjpg) beside
// the same number of TCP viewers, in one run: frames per second and the
// server's CPU time per delivered frame. The readers run in a child process,
// so that the server process's CPU time is the server's alone; frames go out
// in lock step (the next one once every reader has the last one whole), so
// each frame reaches every reader and none is skipped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames.hpp"
#include "http/HttpServer.hpp"
#include "loopback.hpp"
#include "networking/TCPServer.hpp"

namespace {

using namespace std::chrono_literals;
using loopback::RawPeer;

constexpr int kChunkSize = 2048;
constexpr int kRounds = 200;
constexpr std::chrono::seconds kRoundDeadline{20};

enum class Transport { Tcp, Http };

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Counts the frames arriving on one reader's connection.
class FrameCounter {
 public:
  explicit FrameCounter(Transport transport) : _transport(transport) {}

  void consume(const unsigned char* bytes, std::size_t size) {
    if (_transport == Transport::Http) {
      _dechunk(bytes, size);
    } else {
      _countMessages(bytes, size);
    }
  }
  std::size_t frames() const { return _frames; }

 private:
  // The body of an HTTP/1.1 response as a browser gets it, in chunks: a
  // line with the size in hexadecimal, the bytes, a line end.
  void _dechunk(const unsigned char* bytes, std::size_t size) {
    if (!_headRead) {
      _sizeLine.append(reinterpret_cast<const char*>(bytes), size);
      const std::size_t headEnd = _sizeLine.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        return;
      }
      _headRead = true;
      const std::string body = _sizeLine.substr(headEnd + 4);
      _sizeLine.clear();
      _dechunk(reinterpret_cast<const unsigned char*>(body.data()), body.size());
      return;
    }
    while (size > 0) {
      if (_left > 0) {
        const std::size_t taken = std::min(_left, size);
        _countDelimiters(bytes, taken);
        _left -= taken;
        bytes += taken;
        size -= taken;
        continue;
      }
      const char c = static_cast<char>(*bytes++);
      --size;
      if (c != '\n') {
        _sizeLine.push_back(c);
      } else if (_sizeLine.size() > 1) {  // not the line end after a chunk
        _left = std::stoul(_sizeLine, nullptr, 16);
        _sizeLine.clear();
      } else {
        _sizeLine.clear();
      }
    }
  }
  // Every frame of the stream ends with the next boundary line.
  void _countDelimiters(const unsigned char* bytes, std::size_t size) {
    static const std::string delimiter = "\r\n--frame\r\n";
    _carry.append(reinterpret_cast<const char*>(bytes), size);
    for (std::size_t at = _carry.find(delimiter); at != std::string::npos;
         at = _carry.find(delimiter, at + delimiter.size())) {
      ++_frames;
    }
    _carry.erase(0, _carry.size() - std::min(_carry.size(), delimiter.size() - 1));
  }
  // Framed messages: a 6-byte header with the payload length, the payload.
  void _countMessages(const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
      if (_left > 0) {
        const std::size_t skipped = std::min<std::size_t>(_left, size);
        _left -= skipped;
        bytes += skipped;
        size -= skipped;
        if (_left == 0) {
          ++_frames;
        }
        continue;
      }
      _carry.push_back(static_cast<char>(*bytes++));
      --size;
      if (_carry.size() == loopback::kHeaderSize) {
        const auto* head = reinterpret_cast<const unsigned char*>(_carry.data());
        _left = std::size_t{head[2]} << 24 | std::size_t{head[3]} << 16 |
                std::size_t{head[4]} << 8 | head[5];
        _carry.clear();
      }
    }
  }

  const Transport _transport;
  std::string _carry;
  bool _headRead = false;  // the response head, before the body
  std::string _sizeLine;
  std::size_t _left = 0;  // bytes left of a message or a chunk
  std::size_t _frames = 0;
};

// The readers, in a child process: one epoll loop over all connections; a
// byte on the pipe each time every reader has one more frame whole.
class ReaderProcess {
 public:
  ReaderProcess(Transport transport, int port, int readers) {
    int ends[2];
    if (pipe(ends) != 0) {
      throw std::runtime_error("pipe");
    }
    _child = fork();
    if (_child == 0) {
      close(ends[0]);
      _run(transport, port, readers, ends[1]);
      _exit(0);
    }
    close(ends[1]);
    _rounds.reset(ends[0]);
  }
  ~ReaderProcess() {
    kill(_child, SIGKILL);
    waitpid(_child, nullptr, 0);
  }

  // Waits until every reader has the next frame; false after the deadline.
  bool awaitRound() {
    char byte;
    return loopback::readableBefore(_rounds.fd(),
                                    std::chrono::steady_clock::now() + kRoundDeadline) &&
           read(_rounds.fd(), &byte, 1) == 1;
  }

 private:
  static void _run(Transport transport, int port, int readers, int roundsOut) {
    std::vector<RawPeer> peers(static_cast<std::size_t>(readers));
    std::vector<FrameCounter> counters(peers.size(), FrameCounter(transport));
    const loopback::Socket poller(epoll_create1(EPOLL_CLOEXEC));
    const std::string request = "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (std::size_t i = 0; i < peers.size(); ++i) {
      peers[i].connectTo(port);
      if (transport == Transport::Http) {
        peers[i].sendAll(loopback::Bytes(request.begin(), request.end()));
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      epoll_ctl(poller.fd(), EPOLL_CTL_ADD, peers[i].fd(), &event);
    }
    std::vector<unsigned char> scratch(1 << 16);
    std::vector<epoll_event> events(peers.size());
    std::size_t reported = 0;
    for (;;) {
      const int ready = epoll_wait(poller.fd(), events.data(), static_cast<int>(events.size()), -1);
      for (int e = 0; e < ready; ++e) {
        const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
        const ssize_t count = recv(peers[i].fd(), scratch.data(), scratch.size(), 0);
        if (count <= 0) {
          return;
        }
        counters[i].consume(scratch.data(), static_cast<std::size_t>(count));
      }
      const std::size_t complete =
          std::min_element(counters.begin(), counters.end(), [](const auto& a, const auto& b) {
            return a.frames() < b.frames();
          })->frames();
      for (; reported < complete; ++reported) {
        if (write(roundsOut, "r", 1) != 1) {
          return;
        }
      }
    }
  }

  pid_t _child = -1;
  loopback::Socket _rounds;
};

// The servers of the two transports, each publishing frames to its readers.
struct TcpPublisher {
  static constexpr Transport kTransport = Transport::Tcp;
  TcpPublisher() : server(kChunkSize) {
    server.initialize("", reservation.port());
    server.listenToClients([](networking::ClientData) { return true; });
  }
  ~TcpPublisher() { server.finalize(); }
  int port() const { return reservation.port(); }
  std::size_t readers() const { return static_cast<std::size_t>(server.clients()); }
  void publish(const frames::Message& message) { server.broadcast(message); }

  loopback::PortReservation reservation;
  networking::TCPServerAbstraction server;
};

struct HttpPublisher {
  static constexpr Transport kTransport = Transport::Http;
  // Every reader connects from 127.0.0.1: no limit per address.
  static http::HttpSettings settings() {
    http::HttpSettings settings;
    settings.maxConnectionsPerAddress = http::kMaxConnections;
    return settings;
  }
  HttpPublisher() : server(settings(), {}, [] { return std::vector<networking::ViewerStats>{}; }) {}
  int port() const { return server.port(); }
  std::size_t readers() const { return server.state().httpStreams.size(); }
  void publish(const frames::Message& message) { server.publish(message); }

  http::HttpServer server;
};

struct Figures {
  double framesPerSecond = 0;
  double cpuMicrosecondsPerFrame = 0;  // per frame delivered to one reader
};

// kRounds frames in lock step to readers of one transport.
template <typename Publisher>
Figures measure(int readers, const frames::Message& message) {
  const auto server = std::make_unique<Publisher>();
  ReaderProcess process(Publisher::kTransport, server->port(), readers);
  if (!loopback::waitUntil(
          [&] { return server->readers() == static_cast<std::size_t>(readers); })) {
    throw std::runtime_error("the readers did not all connect");
  }
  const auto start = std::chrono::steady_clock::now();
  const double cpuBefore = processCpuSeconds();
  for (int round = 0; round < kRounds; ++round) {
    server->publish(message);
    if (!process.awaitRound()) {
      throw std::runtime_error("a reader missed frame " + std::to_string(round) + " over " +
                               (Publisher::kTransport == Transport::Http ? "HTTP" : "TCP"));
    }
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {kRounds / elapsed.count(), cpu * 1e6 / (kRounds * static_cast<double>(readers))};
}

const frames::Message& frameOfKind(int kind) {
  // The server's own frame, one colour; and a frame of noise, like a camera
  // picture at its most detailed.
  static const frames::Message colour = frames::colourMessage(cv::Scalar(40, 120, 200));
  static const frames::Message noise = frames::noiseMessage(7);
  return kind == 0 ? colour : noise;
}

// One run: HTTP streams and, as the baseline, TCP viewers, each as many as
// the first argument; the second picks the frame.
void BM_HttpBesideTcp(benchmark::State& state) {
  raiseDescriptorLimit();
  const int readers = static_cast<int>(state.range(0));
  const frames::Message& message = frameOfKind(static_cast<int>(state.range(1)));
  Figures tcp;
  Figures http;
  for (auto _ : state) {
    tcp = measure<TcpPublisher>(readers, message);
    http = measure<HttpPublisher>(readers, message);
  }
  state.counters["jpeg_bytes"] =
      static_cast<double>(static_cast<std::size_t>(message->length()) - frames::kJpegOffset);
  state.counters["tcp_fps"] = tcp.framesPerSecond;
  state.counters["http_fps"] = http.framesPerSecond;
  state.counters["tcp_cpu_us_per_frame"] = tcp.cpuMicrosecondsPerFrame;
  state.counters["http_cpu_us_per_frame"] = http.cpuMicrosecondsPerFrame;
  state.counters["http_to_tcp_cpu"] = http.cpuMicrosecondsPerFrame / tcp.cpuMicrosecondsPerFrame;
}

BENCHMARK(BM_HttpBesideTcp)
    ->ArgNames({"readers", "noise"})
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
