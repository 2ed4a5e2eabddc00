/*
 * Drives shell scripts to set up NATS test servers and reads back what they leave on disk. Each
 * Secrets or self-started Cluster owns a temporary folder: the script runs against it, the small
 * files it writes there supply URLs, pids and ports, and the destructor removes it. A Secrets
 * object is needed only while a Cluster is being constructed as far as this code goes, since just
 * its file paths are passed on, through environment variables. An empty folder name marks a
 * cluster that this process did not start.
 */
#include "nats_cluster.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace nats_cluster {

namespace {

const std::string kScript = std::string(FRAMESTREAM_SOURCE_DIR) + "/scripts/nats-cluster";

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  // Empty parts are dropped, so "a,,b," gives just "a" and "b".
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  return parts;
}

// A file that cannot be opened gives an empty string, not an error; in pid() std::stol then throws
// std::invalid_argument.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Runs the script; the nodes it starts end with this process, whatever
// ends it.
int run(const std::string& command, const std::string& folder,
        const std::string& environment = "") {
  // The assignments stand before the command, so the shell sets them for the script alone. Only
  // standard output is discarded; error messages still show.
  const std::string line = environment + " FRAMESTREAM_NATS_OWNER=" + std::to_string(getpid()) +
                           " '" + kScript + "' " + command + " '" + folder + "' >/dev/null";
  return std::system(line.c_str());
}

std::string temporaryFolder() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char name[] = "/tmp/framestream-nats-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    throw std::runtime_error("no temporary folder for the NATS cluster");
  }
  return name;
}

void removeFolder(const std::string& folder) {
  const std::string remove = "rm -rf '" + folder + "'";
  (void)std::system(remove.c_str());
}

}  // namespace

Secrets::Secrets() : _folder(temporaryFolder()) {
  const std::string make = "'" + std::string(FRAMESTREAM_SOURCE_DIR) + "/scripts/nats-secure' '" +
                           _folder + "' >/dev/null";
  if (std::system(make.c_str()) != 0) {
    // The destructor does not run when a constructor throws, so the folder is removed here.
    removeFolder(_folder);
    throw std::runtime_error("scripts/nats-secure failed");
  }
}

Secrets::~Secrets() {
  removeFolder(_folder);
}

Cluster::Cluster(const Secrets* secrets) : _folder(temporaryFolder()) {
  const std::string environment =
      secrets == nullptr
          ? ""
          : "FRAMESTREAM_NATS_INCLUDE='" + secrets->file("secure.conf") +
                "' FRAMESTREAM_NATS_ROUTE_INCLUDE='" + secrets->file("route-secure.conf") + "'";
  if (run("start", _folder, environment) != 0) {
    // Stops any nodes that did come up, as no destructor will run; the folder stays because the
    // message points to it.
    run("stop", _folder);
    throw std::runtime_error("the NATS cluster did not start; see " + _folder);
  }
  _urls = split(firstLine(_folder + "/urls"));
}

Cluster::Cluster(std::vector<std::string> urls) : _urls(std::move(urls)) {}

Cluster::~Cluster() {
  if (!_folder.empty()) {
    run("stop", _folder);
    removeFolder(_folder);
  }
}

Cluster& Cluster::shared() {
  static const std::unique_ptr<Cluster> cluster = [] {
    const char* urls = std::getenv("FRAMESTREAM_NATS_URLS");
    if (urls != nullptr && *urls != '\0') {
      // make_unique cannot reach the private constructor, hence the plain new.
      return std::unique_ptr<Cluster>(new Cluster(split(urls)));
    }
    return std::make_unique<Cluster>();
  }();
  return *cluster;
}

std::string Cluster::urlsFrom(int node) const {
  std::string urls = url(node);
  // Nodes count from 1: with three nodes, urlsFrom(2) lists 2, 1, 3.
  for (int other = 1; other <= static_cast<int>(_urls.size()); ++other) {
    if (other != node) {
      urls += "," + url(other);
    }
  }
  return urls;
}

pid_t Cluster::pid(int node) const {
  if (_folder.empty()) {
    throw std::logic_error("the shared cluster's nodes are not the test's");
  }
  return static_cast<pid_t>(
      std::stol(firstLine(_folder + "/node-" + std::to_string(node) + ".pid")));
}

std::string Cluster::monitoringUrl(int node) const {
  if (_folder.empty()) {
    throw std::logic_error("the shared cluster's nodes are not the test's");
  }
  const std::string ports = firstLine(_folder + "/node-" + std::to_string(node) + ".ports");
  const std::string key = "\"monitoring\":[\"";
  // The key ends with the URL's opening quote, so start is the URL's first character and the next
  // quote ends it.
  const std::size_t start = ports.find(key) + key.size();
  return ports.substr(start, ports.find('"', start) - start);
}

std::string uniqueStream(const std::string& prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  static int count = 0;
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++count) + "-" +
         std::to_string(random() % 100000);
}

}  // namespace nats_cluster
