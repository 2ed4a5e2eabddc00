/*
 * Holds one libnats connection for the object's lifetime and reports what becomes of it. The
 * constructor turns the settings into libnats options and makes one attempt while the caller
 * waits; after a failure it leaves further attempts to libnats. From then on libnats' threads call
 * the static callbacks with the object as closure, so the destructor must see _onClosed before the
 * members go. Server addresses pass through withoutLogin before they reach a report or the
 * figures.
 */
#include "relay/Connection.hpp"

#include <vector>

namespace relay {

namespace {

std::string listWithoutLogins(const std::vector<std::string>& servers) {
  std::string list;
  for (const auto& server : servers) {
    list += (list.empty() ? "" : ",") + withoutLogin(server);
  }
  return list;
}

// Turns a refused option into a SettingsError that starts with what, so construction stops at the
// first setting libnats rejects.
void require(natsStatus status, const char* what) {
  if (status != NATS_OK) {
    throw SettingsError(std::string(what) + ": " + natsStatus_GetText(status));
  }
}

}  // namespace

void Connection::OptionsDeleter::operator()(natsOptions* options) const {
  natsOptions_Destroy(options);
}

void Connection::ConnectionDeleter::operator()(natsConnection* connection) const {
  natsConnection_Close(connection);
  natsConnection_Destroy(connection);
}

Connection::Connection(const ConnectionSettings& settings, Report report)
    : _report(std::move(report)),
      _servers(listWithoutLogins(settings.servers)),
      _closing(false),
      _reconnects(0),
      _reportedErrors(0) {
  natsOptions* options = nullptr;
  require(natsOptions_Create(&options), "NATS options");
  // Owned before the next require: when the constructor throws, ~Connection doesn't run, but
  // _options is still destroyed and frees the options.
  _options.reset(options);
  std::vector<const char*> servers;
  bool secure = false;
  for (const auto& server : settings.servers) {
    servers.push_back(server.c_str());
    secure = secure || server.rfind("tls://", 0) == 0;
  }
  require(natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size())),
          "NATS servers");
  // Keeps the order of the settings; libnats would shuffle the servers otherwise.
  require(natsOptions_SetNoRandomize(options, true), "NATS servers");
  if (!settings.user.empty()) {
    require(natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str()),
            "NATS login");
  }
  if (secure || !settings.caFile.empty()) {
    require(natsOptions_SetSecure(options, true), "TLS");
  }
  if (!settings.caFile.empty()) {
    require(natsOptions_LoadCATrustedCertificates(options, settings.caFile.c_str()),
            "the TLS certificate authority file");
  }
  if (!settings.certFile.empty() || !settings.keyFile.empty()) {
    require(natsOptions_LoadCertificatesChain(options, settings.certFile.c_str(),
                                              settings.keyFile.c_str()),
            "the TLS certificate and key files");
  }
  // libnats reads these times as milliseconds and count() carries no unit, so the durations in
  // ConnectionSettings must be in milliseconds.
  require(natsOptions_SetTimeout(options, settings.connectTimeout.count()), "NATS timeout");
  require(natsOptions_SetPingInterval(options, settings.pingInterval.count()), "NATS pings");
  require(natsOptions_SetMaxPingsOut(options, settings.maxPingsOut), "NATS pings");
  // -1 lifts the limit on attempts, so a long outage doesn't end the connection.
  require(natsOptions_SetMaxReconnect(options, -1), "NATS reconnects");
  require(natsOptions_SetReconnectWait(options, settings.reconnectWait.count()), "NATS reconnects");
  require(natsOptions_SetWriteDeadline(options, settings.writeDeadline.count()),
          "NATS write deadline");
  require(natsOptions_SetDisconnectedCB(options, &Connection::_onDisconnected, this),
          "NATS callbacks");
  require(natsOptions_SetReconnectedCB(options, &Connection::_onReconnected, this),
          "NATS callbacks");
  require(natsOptions_SetErrorHandler(options, &Connection::_onError, this), "NATS callbacks");
  require(natsOptions_SetClosedCB(options, &Connection::_onClosed, this), "NATS callbacks");

  natsConnection* connection = nullptr;
  // Retrying is still off here, so this returns the outcome of the first attempt and its reason
  // can be reported.
  const natsStatus first = natsConnection_Connect(&connection, options);
  if (first == NATS_OK) {
    _connection.reset(connection);
    return;
  }
  _report("cannot connect to NATS at " + _servers + ": " + natsStatus_GetText(first) +
          "; trying again in the background");
  // With a callback given, the second connect doesn't wait for a server: it returns
  // NATS_NOT_YET_CONNECTED while libnats goes on trying, and _onConnected reports the success.
  require(natsOptions_SetRetryOnFailedConnect(options, true, &Connection::_onConnected, this),
          "NATS reconnects");
  const natsStatus retrying = natsConnection_Connect(&connection, options);
  if (retrying != NATS_OK && retrying != NATS_NOT_YET_CONNECTED) {
    throw SettingsError(std::string("NATS: ") + natsStatus_GetText(retrying));
  }
  _connection.reset(connection);
}

Connection::~Connection() {
  // Set before closing, because the close can itself bring a call of _onDisconnected, which would
  // report a lost connection.
  _closing = true;
  natsConnection_Close(_connection.get());
  {
    // The closed callback runs on a libnats thread. Without this wait it could use the mutex and
    // _closed after their end. If libnats closed the connection earlier, _closed is already true
    // and the wait ends at once.
    std::unique_lock<std::mutex> lock(_closedMutex);
    _closedSignal.wait(lock, [this] { return _closed; });
  }
  _connection.reset();
}

bool Connection::connected() const {
  return natsConnection_Status(_connection.get()) == NATS_CONN_STATUS_CONNECTED;
}

ConnectionFigures Connection::figures() const {
  ConnectionFigures figures;
  figures.connected = connected();
  figures.reconnects = _reconnects;
  if (figures.connected) {
    std::vector<char> url(512, '\0');
    if (natsConnection_GetConnectedUrl(_connection.get(), url.data(), url.size()) == NATS_OK) {
      figures.server = withoutLogin(url.data());
    }
  }
  return figures;
}

// Uses the callback's connection and not _connection, which the constructor may not have stored
// yet when _onConnected runs.
void Connection::_reportServer(natsConnection* connection, const std::string& what) {
  std::vector<char> url(512, '\0');
  if (natsConnection_GetConnectedUrl(connection, url.data(), url.size()) == NATS_OK) {
    _report(what + " " + withoutLogin(url.data()));
  } else {
    _report(what);
  }
}

void Connection::_onConnected(natsConnection* connection, void* closure) {
  static_cast<Connection*>(closure)->_reportServer(connection, "connected to NATS at");
}

void Connection::_onClosed(natsConnection* /*connection*/, void* closure) {
  auto* self = static_cast<Connection*>(closure);
  // Notified under the lock: the destructor may end the object as soon as it
  // sees _closed.
  const std::lock_guard<std::mutex> lock(self->_closedMutex);
  self->_closed = true;
  self->_closedSignal.notify_all();
}

void Connection::_onDisconnected(natsConnection* /*connection*/, void* closure) {
  auto* self = static_cast<Connection*>(closure);
  if (!self->_closing) {
    self->_report("lost the connection to NATS; reconnecting in the background");
  }
}

void Connection::_onReconnected(natsConnection* connection, void* closure) {
  auto* self = static_cast<Connection*>(closure);
  ++self->_reconnects;
  self->_reportServer(connection, "reconnected to NATS at");
}

void Connection::_onError(natsConnection* /*connection*/, natsSubscription* /*subscription*/,
                          natsStatus status, void* closure) {
  auto* self = static_cast<Connection*>(closure);
  // One bit per status, so a repeating error is reported once in the object's life. Status 3 has
  // the bit 8: fetch_or sets it and returns the earlier mask, and the next status 3 finds 8 there
  // and returns. The modulo keeps the shift below the 64 bits of the type.
  const auto bit = std::uint64_t{1} << (static_cast<unsigned>(status) % 64u);
  if ((self->_reportedErrors.fetch_or(bit) & bit) != 0) {
    return;
  }
  // The server's own words are not to be had here: libnats may be writing
  // them on its reading thread.
  self->_report(std::string("NATS: ") + natsStatus_GetText(status) +
                (status == NATS_NOT_PERMITTED
                     ? "; this login may not publish or subscribe there (see the servers' "
                       "authorization)"
                     : ""));
}

}  // namespace relay
