/*
 * Starts the real programs and X tools as child processes and judges them by what they print, by
 * their exit status and by the pixels they show. A child writes into unlinked temporary files,
 * which the waiting functions read again on each poll until a text appears or a limit passes.
 * VirtualDisplay puts its name into this process's DISPLAY, so it must exist before the window
 * functions or a viewer run; HeadlessServer takes DISPLAY out again for its child. The rest makes
 * frames and colours that repeat from run to run, and decodes the payloads that the server sends.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "imaging/PackImage.hpp"

extern char** environ;

namespace harness {

namespace {

// Display numbers that the virtual displays choose from.
constexpr int kFirstDisplay = 100;
// The process id modulo this gives the first number to try: process 30005 starts at 100 + 5 = 105
// and may go on to 124.
constexpr int kDisplayNumbers = 30000;
constexpr int kDisplayAttempts = 20;

// Reads errno, so it must be called before another call can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An unlinked temporary file, open for reading and writing.
int temporaryFile() {
  char name[] = "/tmp/framestream-e2e-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    fail("mkstemp");
  }
  // The file lives on without a name until its last descriptor closes, so nothing stays in /tmp
  // even when the test is killed.
  unlink(name);
  return fd;
}

// Reads from the start with pread and an offset of its own. The child's descriptor is a duplicate
// that shares this one's file position, so a plain read or a seek here would move the place where
// the child writes next.
std::string contents(int fd) {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  ssize_t got = 0;
  while ((got = pread(fd, chunk, sizeof chunk, offset)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

// The pointers lead into the strings of words, which must outlive them and stay unchanged
// meanwhile. The null at the end is how the spawn call finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) {
    pointers.push_back(word.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Runs an X tool to its end and returns its standard output.
std::string runTool(const std::vector<std::string>& argv) {
  ChildProcess tool(argv);
  const std::optional<int> status = tool.waitForExit(kPromptly);
  // An empty optional also differs from 0, so a tool that is still running after kPromptly throws
  // too, and is killed as tool goes out of scope.
  if (status != 0) {
    throw std::runtime_error(argv[0] + " failed: " + tool.standardError());
  }
  return tool.standardOutput();
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment)
    : _stdout(temporaryFile()), _stderr(temporaryFile()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, _stdout, 1);
  posix_spawn_file_actions_adddup2(&actions, _stderr, 2);
  std::vector<std::string> words = argv;
  std::vector<std::string> variables = environment;
  std::vector<char*> arguments = pointersTo(words);
  std::vector<char*> variablePointers = pointersTo(variables);
  // An empty list must not be passed on as it is: it would start the child with no variables at
  // all.
  char** env = environment.empty() ? environ : variablePointers.data();
  const int error = posix_spawnp(&_pid, arguments[0], &actions, nullptr, arguments.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code, which is copied to errno for fail. The destructor does
  // not run for an object whose constructor throws, so the two files are closed here.
  if (error != 0) {
    close(_stdout);
    close(_stderr);
    errno = error;
    fail("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  // Once the child is reaped, the system may give its id to another process, which a kill would
  // then hit.
  if (!_reaped) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  close(_stdout);
  close(_stderr);
}

std::optional<int> ChildProcess::waitForExit(milliseconds limit) {
  const bool ended = _reaped || waitUntil(
                                    [this] {
                                      // With WNOHANG, waitpid returns 0 while the child runs and
                                      // its id once, when it reaps it. _reaped and _status keep
                                      // that outcome, so later calls answer from them and do not
                                      // wait for a child that is gone.
                                      _reaped = waitpid(_pid, &_status, WNOHANG) == _pid;
                                      return _reaped;
                                    },
                                    limit);
  if (!ended) {
    return std::nullopt;
  }
  return WIFEXITED(_status) ? WEXITSTATUS(_status) : 128 + WTERMSIG(_status);
}

// May reap the child as a side effect, which is why it is not const.
bool ChildProcess::running() {
  return !waitForExit(milliseconds{0}).has_value();
}

std::string ChildProcess::standardOutput() const {
  return contents(_stdout);
}

std::string ChildProcess::standardError() const {
  return contents(_stderr);
}

// Searches the output from its beginning, so text written before the call counts. It does not
// notice that the process has ended, and then waits out the limit.
bool ChildProcess::waitForOutput(const std::string& text, milliseconds limit) const {
  return waitUntil([&] { return standardOutput().find(text) != std::string::npos; }, limit);
}

std::vector<std::string> environmentWithout(const std::string& name) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The "=" keeps variables whose names merely begin with name, such as DISPLAY_X for DISPLAY.
    if (std::string(*entry).rfind(name + "=", 0) != 0) {
      result.emplace_back(*entry);
    }
  }
  return result;
}

VirtualDisplay::VirtualDisplay() {
  // The display number comes from the test process's id, so that tests that
  // run at the same time never share one, and no number is taken again just
  // after another test's display ended: an ending Xvfb removes its socket
  // file late, which would cut a new display of the same number off.
  const int first = kFirstDisplay + static_cast<int>(getpid() % kDisplayNumbers);
  for (int number = first; number < first + kDisplayAttempts; ++number) {
    const std::string name = ":" + std::to_string(number);
    // On a further attempt, emplace first destroys the previous ChildProcess, which kills and
    // reaps that Xvfb.
    _xvfb.emplace(std::vector<std::string>{"Xvfb", name, "-displayfd", "1", "-screen", "0",
                                           "1920x1200x24", "-nolisten", "tcp", "-noreset"});
    // Xvfb writes its display number once it accepts connections, and ends
    // at once when the number is taken.
    const auto ready = [this] { return _xvfb->standardOutput().find('\n') != std::string::npos; };
    // Waiting for either outcome lets a taken number lead to the next attempt at once, without
    // using up kPromptly.
    waitUntil([&] { return ready() || !_xvfb->running(); }, kPromptly);
    if (ready() && _xvfb->running()) {
      _name = name;
      setenv("DISPLAY", _name.c_str(), 1);
      // The window toolkit writes a line on stderr in every program that
      // has no runtime folder; a viewer may open its window early, while
      // it waits to connect.
      if (getenv("XDG_RUNTIME_DIR") == nullptr) {
        const std::string runtime = "/tmp/framestream-runtime-" + std::to_string(getuid());
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      }
      return;
    }
  }
  throw std::runtime_error("Xvfb did not start: " + _xvfb->standardError());
}

std::string findWindow(const std::string& title, milliseconds limit) {
  std::string found;
  waitUntil(
      [&] {
        // xdotool takes the name as a regular expression; without the anchors, "view" would also
        // find "viewer 2".
        ChildProcess search({"xdotool", "search", "--name", "^" + title + "$"});
        search.waitForExit(kPromptly);
        const std::string output = search.standardOutput();
        found = output.substr(0, output.find('\n'));
        return !found.empty();
      },
      limit);
  if (found.empty()) {
    throw std::runtime_error("no window \"" + title + "\"");
  }
  return found;
}

void sendKey(const std::string& window, const std::string& key) {
  runTool({"xdotool", "key", "--window", window, key});
}

void typeUpperCase(const std::string& window, const std::string& letter) {
  // One xdotool call runs these steps in order. The focus comes first because a key sent without
  // --window goes to the window that has it, and the pauses keep Shift down for 0.3 s on both
  // sides of the letter.
  runTool({"xdotool", "windowfocus", "--sync", window, "keydown", "shift", "sleep", "0.3", "key",
           letter, "sleep", "0.3", "keyup", "shift"});
}

void moveWindow(const std::string& window, int x, int y) {
  runTool({"xdotool", "windowmove", "--sync", window, std::to_string(x), std::to_string(y)});
}

cv::Mat capture(const std::string& window) {
  ChildProcess import({"import", "-window", window, "png:-"});
  if (import.waitForExit(kPromptly) != 0) {
    return {};
  }
  const std::string png = import.standardOutput();
  return cv::imdecode(std::vector<unsigned char>(png.begin(), png.end()), cv::IMREAD_COLOR);
}

cv::Scalar centreColour(const cv::Mat& image) {
  constexpr int kSide = 20;
  // An image that is too small, such as the empty one from a failed capture, gives -1 in the three
  // channels, as the square would not fit in it.
  if (image.cols < kSide || image.rows < kSide) {
    return cv::Scalar(-1, -1, -1);
  }
  const cv::Rect square((image.cols - kSide) / 2, (image.rows - kSide) / 2, kSide, kSide);
  return cv::mean(image(square));
}

// Compares the three colour channels and leaves out the Scalar's fourth; a difference equal to
// tolerance still passes.
bool near(const cv::Scalar& a, const cv::Scalar& b, double tolerance) {
  for (int channel = 0; channel < 3; ++channel) {
    if (std::abs(a[channel] - b[channel]) > tolerance) {
      return false;
    }
  }
  return true;
}

TemporaryFolder::TemporaryFolder() {
  char name[] = "/tmp/framestream-test-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    fail("mkdtemp");
  }
  _path = name;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The error_code overload reports a failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(_path, ignored);
}

cv::Mat texturedFrame(cv::Size size, const cv::Scalar& colour, int seed) {
  cv::Mat frame(size, CV_8UC3);
  for (int row = 0; row < size.height; ++row) {
    for (int column = 0; column < size.width; ++column) {
      // The integer product comes before the division: column 320 of 640 gives 320 * 255 / 640 =
      // 127, where dividing first would give 0 across the row.
      frame.at<cv::Vec3b>(row, column) =
          cv::Vec3b(static_cast<unsigned char>(column * 255 / size.width),
                    static_cast<unsigned char>(row * 255 / size.height),
                    static_cast<unsigned char>((row + column) * 127 / (size.width + size.height)));
    }
  }
  // Objects with edges, as a scene has, then a sensor's noise.
  cv::RNG rng(static_cast<uint64_t>(seed));
  const int objects = 12;
  for (int n = 0; n < objects; ++n) {
    const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Scalar shade(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    // The upper bound is exclusive: a height of 480 gives 25 to 97. The added 1 and 2 keep the
    // radius positive and the range non-empty for very small frames.
    const int radius = rng.uniform(size.height / 20 + 1, size.height / 5 + 2);
    if (n % 2 == 0) {
      cv::circle(frame, centre, radius, shade, cv::FILLED, cv::LINE_AA);
    } else {
      cv::rectangle(frame, cv::Rect(centre, cv::Size(radius * 2, radius)), shade, 3);
    }
  }
  // Noise has negative values, so the sum is made in signed 16 bits. The conversion back
  // saturates: 250 + 9 becomes 255 and does not wrap round to 3.
  cv::Mat noise(size, CV_16SC3);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(6));
  cv::Mat wide;
  frame.convertTo(wide, CV_16SC3);
  wide += noise;
  wide.convertTo(frame, CV_8UC3);
  // Drawn last, so that neither shapes nor noise alter its colour. In a 640 x 480 frame it is 160
  // wide and starts at (240, 160), well around the square that centreColour averages.
  const int side = size.height / 3;
  cv::rectangle(frame, cv::Rect((size.width - side) / 2, (size.height - side) / 2, side, side),
                colour, cv::FILLED);
  return frame;
}

void writeVideo(const std::string& path, const std::vector<cv::Mat>& frames, double fps) {
  // The first frame sets the video's size, which the others must share; an empty list throws from
  // at(0). The writer completes the file when it is destroyed on return.
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                         frames.at(0).size());
  if (!writer.isOpened()) {
    throw std::runtime_error("cannot write the video " + path);
  }
  for (const cv::Mat& frame : frames) {
    writer.write(frame);
  }
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Going on from at + 1 counts overlapping occurrences: "aa" is twice in "aaa". An empty part
  // counts once more than text has characters.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::size_t processMemory(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string name = field + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) {
      // stoul skips the blanks after the colon and stops before the unit: "VmRSS:  1234 kB" gives
      // 1234 * 1024 = 1263616.
      return std::stoul(line.substr(name.size())) * 1024;  // in kB
    }
  }
  return 0;
}

Bytearray fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytearray(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

HeadlessServer::HeadlessServer(const std::vector<std::string>& options, int port,
                               const std::vector<std::string>& launcher) {
  if (port == 0) {
    // The reservation is a member declared before _process, so it is destroyed after the server
    // has been killed.
    _reservation.emplace();
    port = _reservation->port();
  }
  _port = port;
  std::vector<std::string> argv = launcher;
  // The launcher's words must come first, as argv[0] is what gets started. pid() is then the
  // launcher's, and stays the server's only with one that replaces itself by the program, as
  // prlimit does.
  argv.insert(argv.end(), {FRAMESTREAM_SERVER, "--headless", "-p", std::to_string(port)});
  argv.insert(argv.end(), options.begin(), options.end());
  _process.emplace(argv, environmentWithout("DISPLAY"));
}

bool HeadlessServer::started() const {
  return _process->waitForOutput("port start\n");
}

loopback::RawPeer HeadlessServer::connect(std::vector<int>& frameSize) const {
  loopback::RawPeer peer(_port);
  frameSize = frameSizeOf(peer.receiveFrame(kPromptly));
  return peer;
}

int printedHttpPort(const ChildProcess& process, const std::string& prefix) {
  int port = 0;
  waitUntil(
      [&] {
        const std::string out = process.standardOutput();
        const std::size_t at = out.find(prefix);
        // The output may be read while the line is half written: without the closing "/" and
        // newline, the start of 8080 could pass for port 80. stoi then stops at the slash.
        if (at == std::string::npos || out.find("/\n", at + prefix.size()) == std::string::npos) {
          return false;
        }
        port = std::stoi(out.substr(at + prefix.size()));
        return true;
      },
      kPromptly);
  return port;
}

// Gives 143 for a server that SIGTERM ends (128 + 15), its own status when it exits by itself, and
// nothing when it still runs after kPromptly.
std::optional<int> HeadlessServer::stop(int signal) {
  kill(_process->pid(), signal);
  return _process->waitForExit(kPromptly);
}

cv::Mat imageOf(const Bytearray& payload) {
  const auto [next, value] = encoding::Packer::unpack(payload, 0);
  return value.value<cv::Mat>();
}

std::vector<int> frameSizeOf(const Bytearray& payload) {
  const auto [next, value] = encoding::Packer::unpack(payload, 0);
  std::vector<int> ints;
  for (const std::any& element : value.value<encoding::List>()) {
    // any_cast needs exactly an int and throws for an element of another type, even another
    // integer type.
    ints.push_back(std::any_cast<int>(element));
  }
  return ints;
}

std::vector<cv::Scalar> seededColours(int count) {
  cv::RNG rng(12345);
  std::vector<cv::Scalar> colours;
  for (int n = 0; n < count; ++n) {
    // Separate statements fix the order of the draws, which arguments of one call would leave
    // open. The fixed seed and this order decide the colours, so they must stay in step with the
    // server's; a larger count only extends the same list.
    const int red = rng.uniform(0, 255);
    const int green = rng.uniform(0, 255);
    const int blue = rng.uniform(0, 255);
    colours.emplace_back(blue, green, red);
  }
  return colours;
}

int colourIndex(const std::vector<cv::Scalar>& colours, const cv::Scalar& colour) {
  for (std::size_t n = 0; n < colours.size(); ++n) {
    // The first match wins, so colours that lie within the tolerance of each other give the lower
    // index.
    if (near(colours[n], colour)) {
      return static_cast<int>(n);
    }
  }
  return -1;
}

}  // namespace harness
