#pragma once

// What the end-to-end tests drive the real programs with: child processes,
// a virtual X display and the X tools; raw TCP peers come from loopback.hpp.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "encoding/pack.hpp"
#include "loopback.hpp"

namespace harness {

using encoding::Bytearray;
using loopback::waitUntil;
using std::chrono::milliseconds;

// How long a step that should happen promptly may take before a test fails.
inline constexpr milliseconds kPromptly{5000};
// How long a program may take to open its window: the first run of the window
// toolkit on a machine builds its font cache.
inline constexpr milliseconds kWindowOpens{20000};

// A process started from argv, its standard output and error going to files
// of its own. Destroying it kills the process (SIGKILL) and reaps it, if it
// has not been reaped yet.
class ChildProcess {
 public:
  // environment: "NAME=value" entries; the test's own environment when empty.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return _pid; }
  // The exit status once the process has ended (128 + the signal number when
  // a signal ended it), or nothing when it still runs after limit.
  std::optional<int> waitForExit(milliseconds limit);
  bool running();
  // What it has written so far.
  std::string standardOutput() const;
  std::string standardError() const;
  // Waits until its standard output contains text.
  bool waitForOutput(const std::string& text, milliseconds limit = kPromptly) const;

 private:
  pid_t _pid = -1;
  bool _reaped = false;
  int _status = 0;
  int _stdout = -1;
  int _stderr = -1;
};

// The test's environment without the entries for name.
std::vector<std::string> environmentWithout(const std::string& name);

// An Xvfb server on a display number of the test's own, started by the
// constructor, which waits until it accepts connections and points DISPLAY
// at it; killed with the object.
class VirtualDisplay {
 public:
  VirtualDisplay();
  const std::string& name() const { return _name; }

 private:
  std::optional<ChildProcess> _xvfb;
  std::string _name;
};

// The first window whose title is exactly title, once it exists: its X id.
std::string findWindow(const std::string& title, milliseconds limit = kWindowOpens);
// Sends one key (an xdotool key name) to the window.
void sendKey(const std::string& window, const std::string& key);
// Types the letter with Shift held down at the display, as a user types an
// upper-case letter, into the window, which gets the input focus.
void typeUpperCase(const std::string& window, const std::string& letter);
void moveWindow(const std::string& window, int x, int y);
// The window's contents as a BGR image; empty when it cannot be captured.
cv::Mat capture(const std::string& window);
// The mean colour of a 20 x 20 square at the window's centre.
cv::Scalar centreColour(const cv::Mat& image);
// Whether every channel of a is within tolerance of b's.
bool near(const cv::Scalar& a, const cv::Scalar& b, double tolerance = 6);

// A folder of the test's own under /tmp, removed with its contents by the
// destructor.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return _path; }
  // The path of name in the folder.
  std::string operator/(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// A camera-like frame: gradients, shapes placed by seed and a sensor's
// noise, with a solid square of colour, a third of the frame's height, in
// the centre, by which tests tell frames apart.
cv::Mat texturedFrame(cv::Size size, const cv::Scalar& colour, int seed = 1);
// Writes frames as a Motion JPEG video in an AVI file at fps frames per
// second; throws when it cannot.
void writeVideo(const std::string& path, const std::vector<cv::Mat>& frames, double fps);
// How many times part occurs in text.
std::size_t countOf(const std::string& text, const std::string& part);
// The whole of a file's bytes; empty when it cannot be read.
Bytearray fileBytes(const std::string& path);
// A memory figure of a running process in bytes, as /proc/PID/status names
// it: "VmRSS" now, "VmHWM" the most so far; 0 when it cannot be read.
std::size_t processMemory(pid_t pid, const std::string& field);

// The image that an image message's payload holds; throws for a payload
// that holds none.
cv::Mat imageOf(const Bytearray& payload);
// The ints of a frame size message's payload: rows, columns, channels.
std::vector<int> frameSizeOf(const Bytearray& payload);

// What the server writes on standard output from its start to its end.
inline const std::string kServerLines = "pre start\nport start\nbefore join\nafter join\n";

// The server program run headless, without a display, on a port of its own
// (or the one given), with extra options; through launcher (a command and its
// words that runs the program, such as prlimit) when given.
class HeadlessServer {
 public:
  explicit HeadlessServer(const std::vector<std::string>& options, int port = 0,
                          const std::vector<std::string>& launcher = {});

  int port() const { return _port; }
  // Whether it has started listening, waiting for it.
  bool started() const;
  // A viewer's connection, and the frame size message it read first.
  loopback::RawPeer connect(std::vector<int>& frameSize) const;
  // Ends it with signal; its exit status.
  std::optional<int> stop(int signal);

  ChildProcess& process() { return *_process; }

 private:
  std::optional<loopback::PortReservation> _reservation;
  int _port;
  std::optional<ChildProcess> _process;
};

// The HTTP port that the server printed after prefix (its URL's start), once
// its line is whole; 0 when it prints none in time.
int printedHttpPort(const ChildProcess& process, const std::string& prefix = "http://127.0.0.1:");

// The colours, BGR, of the server's first count repaints.
std::vector<cv::Scalar> seededColours(int count);
// The index of the colour of colours near colour, or -1.
int colourIndex(const std::vector<cv::Scalar>& colours, const cv::Scalar& colour);

}  // namespace harness
