// A viewer built on the installed libraries only: starts the server program
// (the one argument) headless on a free loopback port, reads its frame size
// message and one image message with the networking library, and decodes
// the image with the installed codec. Exit status 0 when the image has the
// announced size; the server is stopped by its pid in every case.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "imaging/PackImage.hpp"
#include "networking/Buffer.hpp"
#include "networking/TCPClient.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kPromptly = 5s;
constexpr auto kRetryPause = 20ms;
constexpr int kConnectAttempts = 250;  // 5 s of attempts

// A free port held bound, never listening, with SO_REUSEADDR: the server
// (which sets it too) binds it, and no one else is handed it meanwhile.
class PortReservation {
 public:
  PortReservation() : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot reserve a port");
    }
    _port = ntohs(address.sin_port);
  }
  ~PortReservation() { close(_fd); }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  int port() const { return _port; }

 private:
  int _fd;
  int _port = 0;
};

// The server program, running headless on port until the object goes:
// SIGTERM, then SIGKILL if it has not ended promptly, and reaped. It is
// killed with this process too, should this one die first.
class RunningServer {
 public:
  RunningServer(const std::string& program, int port) : _pid(fork()) {
    if (_pid < 0) {
      throw std::runtime_error("cannot fork");
    }
    if (_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string portText = std::to_string(port);
      execl(program.c_str(), program.c_str(), "--headless", "-p", portText.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~RunningServer() {
    kill(_pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + kPromptly;
    while (waitpid(_pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

 private:
  pid_t _pid;
};

class Viewer : public networking::TCPClientAbstraction {
 public:
  Viewer() : TCPClientAbstraction(2048) {}

  // Connects, trying again while the server is not listening yet.
  void connectTo(int port) {
    for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
      initialize("127.0.0.1", port);
      if (!connected) {
        std::this_thread::sleep_for(kRetryPause);
      }
    }
    if (!connected) {
      throw std::runtime_error("the server did not listen on port " + std::to_string(port));
    }
  }

  // The next message's packed value.
  encoding::Generic next(const char* what) {
    const std::optional<networking::Buffer> message = receiveWithin(kPromptly);
    if (!message || message->length() == 0) {
      throw std::runtime_error(std::string("no ") + what);
    }
    const encoding::Bytearray bytes(message->data(), message->data() + message->length());
    auto [end, value] = encoding::Packer::unpack(bytes, 0);
    return value;
  }
};

int run(const std::string& program) {
  const PortReservation reservation;
  const RunningServer server(program, reservation.port());
  Viewer viewer;
  viewer.connectTo(reservation.port());
  const encoding::List size = viewer.next("frame size message").value<encoding::List>();
  const cv::Mat image = viewer.next("image message").value<cv::Mat>();
  if (size.size() != 3) {
    std::cerr << "the frame size message holds " << size.size() << " values" << std::endl;
    return 1;
  }
  const int rows = std::any_cast<int>(size[0]);
  const int columns = std::any_cast<int>(size[1]);
  const int channels = std::any_cast<int>(size[2]);
  if (image.empty() || image.rows != rows || image.cols != columns ||
      image.channels() != channels) {
    std::cerr << "the image is " << image.rows << " x " << image.cols << " x " << image.channels()
              << ", announced " << rows << " x " << columns << " x " << channels << std::endl;
    return 1;
  }
  std::cout << "decoded " << rows << " x " << columns << " x " << channels << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer SERVER_PROGRAM" << std::endl;
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "consumer: " << error.what() << std::endl;
    return 1;
  }
}
