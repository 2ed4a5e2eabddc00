#pragma once

// Headless Chromium for the tests: loads a page and takes a screenshot of it,
// in a profile of its own that is removed afterwards. Chromium runs in a
// process group of its own, which is ended as a whole.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback.hpp"

namespace chromium {

using namespace std::chrono_literals;

// A directory of its own under the system's temporary directory, removed
// with everything in it on destruction.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "framestream-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary directory");
    }
    _path = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

struct ScreenshotOptions {
  int width = 900;
  int height = 760;
  // Longest time Chromium lets the page load before it takes the picture
  // anyway; it takes it as soon as the page has loaded.
  std::chrono::milliseconds loadTime = 5000ms;
  std::chrono::milliseconds deadline = 60s;
  // More switches, such as --ignore-certificate-errors.
  std::vector<std::string> switches;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loads url in headless Chromium and writes a PNG screenshot to output.
// Throws, with what Chromium wrote, when it cannot start, fails, or takes
// longer than the deadline.
inline void screenshot(const std::string& url, const std::filesystem::path& output,
                       const ScreenshotOptions& options = {}) {
  const TemporaryDirectory profile;
  const std::filesystem::path log = profile.path() / "chromium.log";
  std::vector<std::string> arguments{
      "chromium",
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--hide-scrollbars",
      "--user-data-dir=" + (profile.path() / "profile").string(),
      "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
      "--timeout=" + std::to_string(options.loadTime.count()),
      "--screenshot=" + output.string()};
  if (geteuid() == 0) {
    arguments.push_back("--no-sandbox");  // Chromium refuses to run as root in its sandbox
  }
  arguments.insert(arguments.end(), options.switches.begin(), options.switches.end());
  arguments.push_back(url);
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("cannot fork to start Chromium");
  }
  if (child == 0) {
    setpgid(0, 0);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  setpgid(child, child);
  int status = 0;
  const bool exited = loopback::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                          options.deadline);
  kill(-child, SIGKILL);  // Chromium's helpers, and Chromium itself if it hung
  if (!exited) {
    waitpid(child, &status, 0);
  }
  const std::string written = readFile(log);
  if (!exited) {
    throw std::runtime_error("Chromium did not finish within the deadline:\n" + written);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    throw std::runtime_error("cannot start Chromium (is the chromium package installed?)");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !std::filesystem::exists(output)) {
    throw std::runtime_error("Chromium failed to take a screenshot:\n" + written);
  }
}

}  // namespace chromium
