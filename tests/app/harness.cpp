/*
 * Runs programs as child processes and observes them from outside: by their captured output, by
 * their windows on a private X display and by TCP connections on the loopback. Conditions are
 * polled through waitUntil, while socket reads wait in poll against a deadline; failures mostly
 * surface as exceptions. A VirtualDisplay sets DISPLAY in the test process itself, so it has to
 * exist before the window helpers and the children that inherit this environment are started.
 * Messages on a connection are framed as "!i", a big-endian length and the payload.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <opencv2/imgcodecs.hpp>

extern char** environ;

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

// The pause between two checks in waitUntil, and so about the delay with which a change is
// noticed.
constexpr milliseconds kPollStep{10};
// Display numbers that the virtual displays choose from.
constexpr int kFirstDisplay = 100;
constexpr int kDisplayNumbers = 30000;
constexpr int kDisplayAttempts = 20;

// Reads errno, so call it before anything else can overwrite the failed call's error.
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
  // The open descriptor keeps the nameless file alive, so nothing is left in /tmp even if the test
  // process crashes.
  unlink(name);
  return fd;
}

// Returns all that was written so far, from the start at each call. The child writes through a
// duplicate of this descriptor and shares its file position; pread leaves that position alone,
// where a plain read would move the place of the child's next write.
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

// Builds the null-terminated array that posix_spawnp expects. The pointers lead into words, which
// must outlive them and stay unchanged.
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
  // An empty optional differs from 0 too, so a tool that runs out of time throws just like one
  // that exits with an error; the destructor then kills it.
  if (status != 0) {
    throw std::runtime_error(argv[0] + " failed: " + tool.standardError());
  }
  return tool.standardOutput();
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Waits until fd is readable; false after limit.
bool readable(int fd, milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  // poll also reports a hang-up or an error as ready, so a closed connection counts as readable
  // and the recv that follows tells the difference.
  return poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

milliseconds leftUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  // Clamped at zero because poll takes a negative timeout as "wait forever", which would turn a
  // missed deadline into a hang.
  return left.count() > 0 ? left : milliseconds{0};
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment)
    : _stdout(temporaryFile()), _stderr(temporaryFile()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file on standard input instead of sharing the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, _stdout, 1);
  posix_spawn_file_actions_adddup2(&actions, _stderr, 2);
  // posix_spawnp takes pointers to modifiable characters, so it gets copies, which live until the
  // call has returned.
  std::vector<std::string> words = argv;
  std::vector<std::string> variables = environment;
  std::vector<char*> arguments = pointersTo(words);
  std::vector<char*> variablePointers = pointersTo(variables);
  // An empty environment means the test process's own one, with the DISPLAY set by VirtualDisplay;
  // a child with no variables at all cannot be asked for.
  char** env = environment.empty() ? environ : variablePointers.data();
  const int error = posix_spawnp(&_pid, arguments[0], &actions, nullptr, arguments.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    // The destructor does not run when the constructor throws, so the files are closed here.
    // posix_spawnp returns its error instead of setting errno; it is stored after the closes,
    // which could change errno, and just before fail reads it.
    close(_stdout);
    close(_stderr);
    errno = error;
    fail("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  // Once the child is reaped, its process id may belong to another process, so the signal is sent
  // only before that. The waitpid leaves no zombie behind.
  if (!_reaped) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  close(_stdout);
  close(_stderr);
}

std::optional<int> ChildProcess::waitForExit(milliseconds limit) {
  // A child can be reaped just once; testing _reaped first keeps later calls from asking again,
  // and they answer from the stored _status.
  const bool ended = _reaped || waitUntil(
                                    [this] {
                                      _reaped = waitpid(_pid, &_status, WNOHANG) == _pid;
                                      return _reaped;
                                    },
                                    limit);
  if (!ended) {
    return std::nullopt;
  }
  // A child ended by a signal gets 128 plus the signal number, as in a shell: SIGTERM, 15, gives
  // 143.
  return WIFEXITED(_status) ? WEXITSTATUS(_status) : 128 + WTERMSIG(_status);
}

bool ChildProcess::running() {
  // With a zero limit waitUntil still checks once. A child that has ended is reaped here, and its
  // status stays available to waitForExit.
  return !waitForExit(milliseconds{0}).has_value();
}

std::string ChildProcess::standardOutput() const {
  return contents(_stdout);
}

std::string ChildProcess::standardError() const {
  return contents(_stderr);
}

bool ChildProcess::waitForOutput(const std::string& text, milliseconds limit) const {
  // Searches the output from the child's start, so text printed before this call counts as well.
  return waitUntil([&] { return standardOutput().find(text) != std::string::npos; }, limit);
}

std::vector<std::string> environmentWithout(const std::string& name) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The "=" makes the name match as a whole: "DISPLAY" drops "DISPLAY=:100" but keeps
    // "DISPLAYS=1".
    if (std::string(*entry).rfind(name + "=", 0) != 0) {
      result.emplace_back(*entry);
    }
  }
  return result;
}

bool waitUntil(const std::function<bool()>& condition, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // The condition comes before the clock, so it is checked at least once, and a change during the
  // last sleep still counts. The time the condition itself takes can stretch the wait beyond
  // limit.
  while (!condition()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

VirtualDisplay::VirtualDisplay() {
  // The display number comes from the test process's id, so that tests that
  // run at the same time never share one, and no number is taken again just
  // after another test's display ended: an ending Xvfb removes its socket
  // file late, which would cut a new display of the same number off.
  const int first = kFirstDisplay + static_cast<int>(getpid() % kDisplayNumbers);
  // Process id 31234, for instance, starts at 100 + 1234 = 1334 and tries :1334 to :1353. Each
  // emplace destroys the server of the previous attempt, which kills it if it still runs.
  for (int number = first; number < first + kDisplayAttempts; ++number) {
    const std::string name = ":" + std::to_string(number);
    _xvfb.emplace(std::vector<std::string>{"Xvfb", name, "-displayfd", "1", "-screen", "0",
                                           "1920x1200x24", "-nolisten", "tcp", "-noreset"});
    // Xvfb writes its display number once it accepts connections, and ends
    // at once when the number is taken.
    waitUntil([this] {
      return _xvfb->standardOutput().find('\n') != std::string::npos || !_xvfb->running();
    });
    // The wait also ends when the server has died or time has run out, so both conditions are
    // tested again before the display is used.
    if (_xvfb->running() && _xvfb->standardOutput().find('\n') != std::string::npos) {
      _name = name;
      setenv("DISPLAY", _name.c_str(), 1);
      return;
    }
  }
  throw std::runtime_error("Xvfb did not start: " + _xvfb->standardError());
}

std::string findWindow(const std::string& title, milliseconds limit) {
  std::string found;
  waitUntil(
      [&] {
        // xdotool takes the title as a regular expression. The anchors keep "frame" from matching
        // "received frame"; special characters in a title keep their meaning as a pattern.
        ChildProcess search({"xdotool", "search", "--name", "^" + title + "$"});
        search.waitForExit(kPromptly);
        const std::string output = search.standardOutput();
        // Takes the first of several matches. No output gives an empty string, which makes
        // waitUntil search again.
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
  // No --window is given for the key, so it goes to the window with the focus, which is therefore
  // set first. Shift is held down around the letter, with pauses on both sides.
  runTool({"xdotool", "windowfocus", "--sync", window, "keydown", "shift", "sleep", "0.3", "key",
           letter, "sleep", "0.3", "keyup", "shift"});
}

void moveWindow(const std::string& window, int x, int y) {
  runTool({"xdotool", "windowmove", "--sync", window, std::to_string(x), std::to_string(y)});
}

// Gives an empty image when import fails or takes too long, which centreColour answers with its -1
// colour.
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
  if (image.cols < kSide || image.rows < kSide) {
    // No channel can be -1, so an image that is too small is told apart from a measured colour.
    return cv::Scalar(-1, -1, -1);
  }
  // For 640 x 480 pixels the square starts at (310, 230). Averaging its 400 pixels evens out small
  // differences between them.
  const cv::Rect square((image.cols - kSide) / 2, (image.rows - kSide) / 2, kSide, kSide);
  return cv::mean(image(square));
}

bool near(const cv::Scalar& a, const cv::Scalar& b, double tolerance) {
  // Compares blue, green and red and leaves out the fourth element of the Scalar; a difference
  // equal to tolerance still passes.
  for (int channel = 0; channel < 3; ++channel) {
    if (std::abs(a[channel] - b[channel]) > tolerance) {
      return false;
    }
  }
  return true;
}

// Replays the server's repaint colours: the same seed and the same drawing order, red, green,
// blue, so that entry n is the colour of repaint n, counted from 0. Changing the seed, range or
// order on one side alone breaks the match.
std::vector<cv::Scalar> seededColours(int count) {
  cv::RNG rng(12345);
  std::vector<cv::Scalar> colours;
  for (int n = 0; n < count; ++n) {
    const int red = rng.uniform(0, 255);
    const int green = rng.uniform(0, 255);
    const int blue = rng.uniform(0, 255);
    colours.emplace_back(blue, green, red);
  }
  return colours;
}

int colourIndex(const std::vector<cv::Scalar>& colours, const cv::Scalar& colour) {
  // The first match wins, so of two seeded colours that are both near, the earlier one is
  // reported.
  for (std::size_t n = 0; n < colours.size(); ++n) {
    if (near(colours[n], colour)) {
      return static_cast<int>(n);
    }
  }
  return -1;
}

Connection Connection::to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket");
  }
  // Owning the descriptor before connecting means it is closed when a failed connect throws.
  Connection connection(fd);
  const sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("connect to port " + std::to_string(port));
  }
  return connection;
}

Connection::~Connection() {
  if (_fd >= 0) {
    close(_fd);
  }
}

Connection::Connection(Connection&& other) noexcept : _fd(other._fd) {
  // The moved-from object must give up the descriptor, or both destructors would close it.
  other._fd = -1;
}

Bytearray Connection::readExactly(std::size_t count, milliseconds limit) {
  // One deadline covers all the bytes, so a peer that sends them one by one cannot prolong the
  // wait.
  const Clock::time_point deadline = Clock::now() + limit;
  Bytearray bytes(count);
  std::size_t got = 0;
  while (got < count) {
    if (!readable(_fd, leftUntil(deadline))) {
      throw std::runtime_error("timed out after " + std::to_string(got) + " of " +
                               std::to_string(count) + " bytes");
    }
    const ssize_t n = recv(_fd, bytes.data() + got, count - got, 0);
    if (n <= 0) {
      throw std::runtime_error("connection closed after " + std::to_string(got) + " of " +
                               std::to_string(count) + " bytes");
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

Bytearray Connection::readFrame(milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const Bytearray header = readExactly(6, limit);
  if (header[0] != '!' || header[1] != 'i') {
    throw std::runtime_error("frame header does not start with !i");
  }
  // Most significant byte first: 0, 0, 1, 2 gives 256 + 2 = 258. Header and payload share the one
  // deadline.
  const uint32_t length = (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) |
                          (uint32_t{header[4]} << 8) | uint32_t{header[5]};
  return readExactly(length, leftUntil(deadline));
}

bool Connection::closesWithin(milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  char discarded[4096];
  while (readable(_fd, leftUntil(deadline))) {
    // Data still arriving is thrown away; end of stream and a receive error, such as a reset, both
    // count as closed.
    if (recv(_fd, discarded, sizeof discarded, 0) <= 0) {
      return true;
    }
  }
  return false;
}

void Connection::write(const Bytearray& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process instead of throwing. send may take just a part, hence the loop.
    const ssize_t n = send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      fail("send");
    }
    sent += static_cast<std::size_t>(n);
  }
}

void Connection::writeFrame(const Bytearray& payload) {
  write(framed(payload));
}

Listener::Listener() : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), _port(0) {
  if (_fd < 0) {
    fail("socket");
  }
  // Port 0 lets the system choose a free port; getsockname then writes the chosen one into
  // address.
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (bind(_fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(_fd, 4) != 0 ||
      getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // close may change errno, so the error is kept across it for the message.
    const int error = errno;
    close(_fd);
    errno = error;
    fail("listen on the loopback");
  }
  _port = ntohs(address.sin_port);
}

Listener::~Listener() {
  close(_fd);
}

Connection Listener::accept(milliseconds limit) {
  if (!readable(_fd, limit)) {
    throw std::runtime_error("no connection on port " + std::to_string(_port));
  }
  const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    fail("accept");
  }
  return Connection(fd);
}

int unusedPort() {
  // The temporary Listener closes at the end of this statement, so the port is free but not
  // reserved: use it soon.
  return Listener().port();
}

Bytearray framed(const Bytearray& payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  Bytearray bytes(6 + payload.size());
  bytes[0] = '!';
  bytes[1] = 'i';
  for (std::size_t n = 0; n < 4; ++n) {
    // The cast keeps the low eight bits of each shift by 24, 16, 8 and 0, so 258 becomes 0, 0, 1,
    // 2, the order that readFrame expects.
    bytes[2 + n] = static_cast<unsigned char>(length >> (24 - 8 * n));
  }
  std::copy(payload.begin(), payload.end(), bytes.begin() + 6);
  return bytes;
}

}  // namespace harness
