#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include <opencv2/core.hpp>

#include "FrameSaver.hpp"
#include "display/Window.hpp"
#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "imaging/JpegDecoder.hpp"
#include "imaging/PackImage.hpp"
#include "networking/Buffer.hpp"
#include "networking/Exception.hpp"
#include "networking/TCPClient.hpp"
#include "options/ArgumentParser.hpp"
#include "options/OptionChecks.hpp"
#include "posix/StopRequests.hpp"
#include "recording/MjpegRecorder.hpp"

namespace {

using encoding::Bytearray;
using encoding::List;
using networking::Buffer;
using std::chrono::milliseconds;

constexpr int kChunkSize = 2048;
constexpr int kDefaultPort = 12345;
constexpr const char* kDefaultServer = "127.0.0.1";
constexpr const char* kWindowTitle = "received frame";
// How long the viewer waits for the frame size message once connected.
constexpr milliseconds kFrameSizeWait{3000};
// The pauses between connection attempts: the first, doubling up to the last.
constexpr milliseconds kFirstRetryPause{100};
constexpr milliseconds kLongestRetryPause{2000};
// How long a headless viewer waits for a stop before it looks at its
// connection again.
constexpr milliseconds kHeadlessTurn{50};

// Declares the viewer's options and parses the command line; ends the
// process on a rejected value or after the usage text.
ParsedArgs parseOptions(int argc, char** argv) {
  ArgumentParser parser;
  parser.add_argument<std::string>(
      's', "server", kDefaultServer, "store", true,
      std::string("the server's dotted IPv4 address (default: ") + kDefaultServer + ")", "ADDR");
  checkIPv4Address(parser, "server");
  parser.add_argument<int>('p', "port", kDefaultPort, "store", true,
                           "the server's TCP port (default: " + std::to_string(kDefaultPort) + ")",
                           "N");
  checkWholeNumber(parser, "port", kLowestPort, kHighestPort);
  parser.add_argument<bool>(0, "reconnect", false, "store_true", false,
                            "when the connection is lost or refused, keep the window and try "
                            "again every 0.1 s to 2 s (default: end)");
  parser.add_argument<bool>(
      0, "headless", false, "store_true", false,
      "no window and no display needed; stop with SIGINT or SIGTERM (default: a window)");
  parser.add_argument<std::string>(0, "save", "", "store", false,
                                   "write each image received to DIR as frame-NNNNNN.jpg, its "
                                   "bytes as received (default: none)",
                                   "DIR");
  parser.add_argument<int>(0, "keep", 0, "store", false,
                           "with --save, keep only the newest N files (default: all)", "N");
  checkWholeNumber(parser, "keep", 1, kLargestCount);
  parser.add_argument<std::string>(0, "record", "", "store", false,
                                   "write what is received to FILE as a video without encoding it "
                                   "again (Motion JPEG in Matroska, .mkv), each frame at the time "
                                   "it arrived; with --reconnect the same file goes on "
                                   "(default: none)",
                                   "FILE");
  parser.add_argument<bool>('h', "help", false, "store_true", false, "print this text and exit");
  return parser.parse_args(argc, argv);
}

// The packed value of a message, as a T. Throws for bytes that do not hold
// one well-formed packed T; what names T in the error. The type code is
// checked first, so that a message of another type is never unpacked: one of
// millions of small values would keep the receive thread busy for most of a
// second.
template <typename T>
T unpackMessage(const Bytearray& bytes, const char* what) {
  const std::string code = encoding::PackTraits<T>::code();
  if (bytes.size() < code.size() || !std::equal(code.begin(), code.end(), bytes.begin())) {
    throw std::runtime_error(std::string("the message holds no ") + what);
  }
  auto [next, value] = encoding::Packer::unpack(bytes, 0);
  return std::move(value.value<T>());
}

Bytearray bytesOf(const Buffer& message) {
  return Bytearray(message.data(), message.data() + message.length());
}

void reportIgnored(const std::exception& error) {
  std::cerr << "client: ignored a message: " << error.what() << std::endl;
}

// Rows, columns and channels as "480 x 640 x 3".
std::string shapeText(int rows, int cols, int channels) {
  return std::to_string(rows) + " x " + std::to_string(cols) + " x " + std::to_string(channels);
}

// The shape that a frame size message announces: its three ints, rows,
// columns and channels; empty for any other List.
std::string announcedShape(const List& size) {
  const auto isInt = [](const std::any& value) { return value.type() == typeid(int); };
  if (size.size() != 3 || !std::all_of(size.begin(), size.end(), isInt)) {
    return "";
  }
  return shapeText(std::any_cast<int>(size[0]), std::any_cast<int>(size[1]),
                   std::any_cast<int>(size[2]));
}

// No frame size message arrived in time after the connection was made.
class FrameSizeMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// The frame viewer: reads the frame size message, then keeps the latest
// image that the receive thread decoded, and hands it to a saver if it has
// one.
class Client : private networking::TCPClientAbstraction {
 public:
  Client() : TCPClientAbstraction(kChunkSize) {}

  // Called before start: the receive thread gives every image to saver, and
  // to recorder.
  void saveWith(FrameSaver* saver) { _saver = saver; }
  void recordWith(recording::MjpegRecorder* recorder) { _recorder = recorder; }

  // Connects and reads the frame size message. A message that is no packed
  // List is ignored like any unusable message; a lost connection throws
  // DisconnectedException, and no message within kFrameSizeWait
  // FrameSizeMissing. Either leaves the endpoint connected.
  void start(ParsedArgs args) {
    const auto address = std::any_cast<std::string>(args["server"]);
    const auto port = std::any_cast<int>(args["port"]);
    std::cout << "initialize" << std::endl;
    initialize(address, port);
    std::cout << "receive" << std::endl;
    const std::optional<Buffer> first = receiveWithin(kFrameSizeWait);
    if (!first) {
      throw FrameSizeMissing("no frame size message from " + address + ":" + std::to_string(port) +
                             " within " + std::to_string(kFrameSizeWait.count()) + " ms");
    }
    if (first->length() == 0) {
      finalize();
      return;
    }
    try {
      size = unpackMessage<List>(bytesOf(*first), "frame size list");
      _announcedShape = announcedShape(size);
    } catch (const std::exception& error) {
      reportIgnored(error);
    }
    std::cout << "thread" << std::endl;
    passiveReceive([this](int sock, Buffer buffer) { incomingMessage(sock, buffer); });
  }

  // On the receive thread. Anything but a decodable image is ignored, so the
  // window keeps showing the last good image.
  void incomingMessage(int /*sock*/, Buffer buffer) {
    if (buffer.length() == 0) {
      return;
    }
    const auto arrival = recording::MjpegRecorder::Clock::now();
    const Bytearray bytes = bytesOf(buffer);
    cv::Mat image;
    try {
      const jpeg::CancelScope cancel(_stopping);
      image = unpackMessage<cv::Mat>(bytes, "image");
    } catch (const jpeg::Cancelled&) {
      return;  // the viewer is stopping
    } catch (const std::exception& error) {
      reportIgnored(error);
      return;
    }
    if (image.empty()) {
      std::cerr << "client: ignored a message: its JPEG stream does not decode" << std::endl;
      return;
    }
    _save(bytes, arrival);
    reportShapeChange(image);
    // The decoded image owns its pixels already: no copy before the swap.
    const std::lock_guard<std::mutex> lock(_mutexFrame);
    std::swap(_frame, image);
  }

  // Cancels a decode in progress on the receive thread, so that finalize
  // does not wait for it.
  void stop() {
    _stopping = true;
    std::cout << "finalize" << std::endl;
    finalize();
  }

  // Ends the connection, without a line, so that start can make a new one.
  void disconnect() { finalize(); }

  bool alive() { return connected; }

  // The current image, sharing its pixels; empty before the first one.
  cv::Mat currentFrame() {
    const std::lock_guard<std::mutex> lock(_mutexFrame);
    return _frame;
  }

  cv::Mat _frame;
  List size;

 private:
  // Writes the JPEG stream of an image message that decoded, exactly as it
  // came, to the folder and the recording. A recording that can no longer be
  // written is said once and closed.
  void _save(const Bytearray& message, recording::MjpegRecorder::Clock::time_point arrival) {
    if (_saver == nullptr && _recorder == nullptr) {
      return;
    }
    const auto [length, start] = encoding::unpackLengthPrefix(message, 2, "image length");
    const unsigned char* jpeg = message.data() + start;
    if (_saver != nullptr) {
      try {
        _saver->save(jpeg, static_cast<std::size_t>(length));
      } catch (const std::exception& error) {
        std::cerr << "client: " << error.what() << std::endl;
      }
    }
    if (_recorder != nullptr) {
      try {
        _recorder->add(jpeg, static_cast<std::size_t>(length), arrival);
      } catch (const recording::RecordError& error) {
        std::cerr << "client: " << error.what() << "; the recording ends here" << std::endl;
        _recorder->close();
      }
    }
  }

  // On the receive thread: an image of another shape than the frame size
  // message announced is shown all the same, and its shape reported on
  // standard error once, when images change to it.
  void reportShapeChange(const cv::Mat& image) {
    const std::string shape = shapeText(image.rows, image.cols, image.channels());
    if (shape != _lastShape && !_announcedShape.empty() && shape != _announcedShape) {
      std::cerr << "client: images of " << shape << " (rows x columns x channels), not "
                << _announcedShape << " as announced, are shown at their own size" << std::endl;
    }
    _lastShape = shape;
  }

  std::mutex _mutexFrame;
  FrameSaver* _saver = nullptr;
  recording::MjpegRecorder* _recorder = nullptr;
  // Set by stop: makes a decode in progress end (jpeg::CancelScope).
  std::atomic<bool> _stopping{false};
  // Written by start before the receive thread exists, then read by it.
  std::string _announcedShape;
  // The receive thread's own: the shape of the last image decoded.
  std::string _lastShape;
};

namespace {

// What the main thread does while it waits for the connection: with a
// window, shows the latest image and polls the keyboard for 1 ms; headless,
// waits a moment for a stop. Every wait ends early when the user asks the
// viewer to end: x in the window, SIGINT or SIGTERM.
class Screen {
 public:
  // display: null for a headless viewer.
  Screen(const DisplayConnection* display, posix::StopRequests& stop)
      : _display(display), _stop(stop) {}

  // Makes the window, once.
  void open() {
    if (_display != nullptr && !_window) {
      _window.emplace(kWindowTitle);
    }
  }

  // One turn; false when the user asked to end.
  bool turn(Client& client) {
    if (_display == nullptr) {
      return !_stop.awaited(kHeadlessTurn);
    }
    open();
    _window->show(client.currentFrame());
    return !quitKeyPressed(*_display) && !_stop.requested();
  }

  // Turns until the connection is gone; false when the user asked to end.
  bool whileAlive(Client& client) {
    while (client.alive()) {
      if (!turn(client)) {
        return false;
      }
    }
    return true;
  }

  // Turns for about pause; false when the user asked to end.
  bool pause(Client& client, milliseconds pause) {
    if (_display == nullptr) {
      return !_stop.awaited(pause);
    }
    const auto end = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < end) {
      if (!turn(client)) {
        return false;
      }
    }
    return true;
  }

 private:
  const DisplayConnection* _display;
  posix::StopRequests& _stop;
  std::optional<LatestImageWindow> _window;
};

// How one connection attempt ended.
enum class Ending {
  Quit,         // the user asked to end
  Lost,         // the images were being shown, and the connection went
  Failed,       // no connection, or it ended before the frame size message
  NoFrameSize,  // connected, but no frame size message came in time
};

// Connects, shows the images until the connection ends or the user asks to
// end, and says how it ended. Leaves the endpoint for the caller to end.
Ending connectAndShow(Client& client, const ParsedArgs& args, Screen& screen) {
  try {
    client.start(args);
  } catch (const networking::DisconnectedException&) {
    std::cout << "Plantage du serveur et/ou de la connexion" << std::endl;
    return Ending::Failed;
  } catch (const FrameSizeMissing& error) {
    std::cerr << "client: " << error.what() << std::endl;
    return Ending::NoFrameSize;
  }
  screen.open();
  if (!client.alive()) {
    return Ending::Failed;
  }
  return screen.whileAlive(client) ? Ending::Lost : Ending::Quit;
}

// Connects again and again, with a growing pause, until the user asks to
// end. Each loss is said once, on standard error.
void showReconnecting(Client& client, const ParsedArgs& args, Screen& screen) {
  const std::string server = std::any_cast<std::string>(args.at("server")) + ":" +
                             std::to_string(std::any_cast<int>(args.at("port")));
  milliseconds pause = kFirstRetryPause;
  bool announced = false;
  for (;;) {
    const Ending ending = connectAndShow(client, args, screen);
    if (ending == Ending::Quit) {
      return;
    }
    if (ending == Ending::Lost) {
      pause = kFirstRetryPause;
      announced = false;
    }
    if (!announced) {
      std::cerr << "client: "
                << (ending == Ending::Lost ? "lost the connection to " : "cannot connect to ")
                << server << "; trying again until it connects" << std::endl;
      announced = true;
    }
    client.disconnect();
    screen.open();
    if (!screen.pause(client, pause)) {
      return;
    }
    pause = std::min(pause * 2, kLongestRetryPause);
  }
}

// The folder to save to, when the options name one; ends the process with
// a line naming the option when it cannot be used.
std::optional<FrameSaver> saverFor(const ParsedArgs& args) {
  const auto folder = std::any_cast<std::string>(args.at("save"));
  const auto keep = std::any_cast<int>(args.at("keep"));
  if (folder.empty()) {
    if (keep != 0) {
      ArgumentParser::reject("keep", std::to_string(keep), "it needs --save");
    }
    return std::nullopt;
  }
  try {
    return FrameSaver(folder, static_cast<std::size_t>(keep));
  } catch (const std::exception& error) {
    ArgumentParser::reject("save", folder, error.what());
  }
}

// The recording that --record asks for; ends the process with a line naming
// the option when the file cannot be made.
std::optional<recording::MjpegRecorder> recorderFor(const ParsedArgs& args) {
  const auto path = std::any_cast<std::string>(args.at("record"));
  if (path.empty()) {
    return std::nullopt;
  }
  try {
    return std::optional<recording::MjpegRecorder>(std::in_place, path);
  } catch (const recording::RecordError& error) {
    ArgumentParser::reject("record", path, error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  posix::StopRequests stop;  // first, before any thread
  Client client;
  const ParsedArgs args = parseOptions(argc, argv);
  std::optional<FrameSaver> saver = saverFor(args);
  std::optional<recording::MjpegRecorder> recorder = recorderFor(args);
  std::optional<DisplayConnection> display;
  if (!std::any_cast<bool>(args.at("headless"))) {
    display.emplace();
    if (!displayAvailable(*display, "client", kWindowTitle)) {
      return 1;
    }
  }
  client.saveWith(saver ? &*saver : nullptr);
  client.recordWith(recorder ? &*recorder : nullptr);
  Screen screen(display ? &*display : nullptr, stop);

  int status = 0;
  try {
    if (std::any_cast<bool>(args.at("reconnect"))) {
      showReconnecting(client, args, screen);
    } else if (connectAndShow(client, args, screen) == Ending::NoFrameSize) {
      status = 1;
    }
  } catch (const std::exception& error) {
    client.stop();
    std::cerr << "client: " << error.what() << std::endl;
    return 1;
  }
  client.stop();
  return status;
}
