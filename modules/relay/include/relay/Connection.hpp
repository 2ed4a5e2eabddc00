#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nats/nats.h>

#include "relay/Settings.hpp"

namespace relay {

// The connection's figures at one moment.
struct ConnectionFigures {
  bool connected = false;
  std::string server;  // the connected server's URL without login; empty when not connected
  std::uint64_t reconnects = 0;
};

// One connection to the cluster, with the client settings that hold up
// (pings, reconnecting forever, the write deadline). It reports on one line
// when the first attempt fails (and then keeps trying in the background),
// when the connection is lost, when it is back, and each kind of error the
// server sends, once.
class Connection {
 public:
  // Connects, waiting at most settings.connectTimeout per server for the
  // first attempt. Never throws for an unreachable or refusing cluster;
  // throws SettingsError when libnats refuses the settings themselves (a
  // certificate file that does not load).
  Connection(const ConnectionSettings& settings, Report report);
  // Closes the connection and waits for libnats' closed callback, which
  // comes after every other: the callbacks have run their last when it
  // returns.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // For the publisher and subscriber on this connection; never null.
  natsConnection* get() const { return _connection.get(); }
  bool connected() const;
  ConnectionFigures figures() const;

 private:
  struct OptionsDeleter {
    void operator()(natsOptions* options) const;
  };
  struct ConnectionDeleter {
    void operator()(natsConnection* connection) const;
  };

  static void _onConnected(natsConnection* connection, void* closure);
  static void _onClosed(natsConnection* connection, void* closure);
  static void _onDisconnected(natsConnection* connection, void* closure);
  static void _onReconnected(natsConnection* connection, void* closure);
  static void _onError(natsConnection* connection, natsSubscription* subscription,
                       natsStatus status, void* closure);
  void _reportServer(natsConnection* connection, const std::string& what);

  const Report _report;
  const std::string _servers;  // the list without logins, for the reports
  std::atomic<bool> _closing;
  std::atomic<std::uint64_t> _reconnects;
  std::atomic<std::uint64_t> _reportedErrors;  // bit per status reported
  std::mutex _closedMutex;                     // guards _closed
  std::condition_variable _closedSignal;
  bool _closed = false;
  std::unique_ptr<natsOptions, OptionsDeleter> _options;
  std::unique_ptr<natsConnection, ConnectionDeleter> _connection;
};

}  // namespace relay
