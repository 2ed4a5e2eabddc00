#pragma once

// A 3-node NATS cluster on loopback ports for the tests and benchmarks,
// started and stopped through scripts/nats-cluster.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace nats_cluster {

// What scripts/nats-secure makes: TLS files and logins, in a folder of
// their own, removed with the object.
class Secrets {
 public:
  Secrets();
  ~Secrets();
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // A file of the folder: ca.pem, origin.credentials, edge.credentials,
  // secure.conf, route-secure.conf.
  std::string file(const std::string& name) const { return _folder + "/" + name; }

 private:
  std::string _folder;
};

class Cluster {
 public:
  // Starts a cluster of its own in a fresh folder under the temporary one;
  // with TLS on every port and the logins of secrets when given. Throws
  // std::runtime_error when it does not come up.
  explicit Cluster(const Secrets* secrets = nullptr);
  // Stops the nodes that it started (by their pids); none for the shared
  // cluster of FRAMESTREAM_NATS_URLS.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // The cluster for tests that leave it as it is: the one whose client URLs
  // FRAMESTREAM_NATS_URLS gives (scripts/test starts it), or else one started
  // for the whole test program.
  static Cluster& shared();

  // Node n's client URL (n from 1 to 3).
  const std::string& url(int node) const { return _urls.at(static_cast<std::size_t>(node - 1)); }
  // Every client URL, node first and then the others, comma-separated.
  std::string urlsFrom(int node) const;
  // Node n's pid; only for a cluster of its own.
  pid_t pid(int node) const;
  // Node n's monitoring URL (http://127.0.0.1:PORT); only for a cluster of
  // its own.
  std::string monitoringUrl(int node) const;

 private:
  explicit Cluster(std::vector<std::string> urls);

  std::string _folder;  // empty for the shared cluster of FRAMESTREAM_NATS_URLS
  std::vector<std::string> _urls;
};

// A stream name of its own for each call, so tests on a shared cluster
// never hear each other.
std::string uniqueStream(const std::string& prefix);

}  // namespace nats_cluster
