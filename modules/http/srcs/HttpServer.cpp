#include "http/HttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

#include <microhttpd.h>

#include "Frame.hpp"
#include "FrameHub.hpp"
#include "HostCheck.hpp"
#include "Logins.hpp"
#include "Page.hpp"
#include "RequestGuard.hpp"
#include "Stream.hpp"
#include "networking/TCPAbstraction.hpp"
#include "posix/Addresses.hpp"
#include "posix/Descriptor.hpp"

namespace http {

namespace {

static_assert(std::chrono::duration_cast<std::chrono::seconds>(networking::kStallTimeout) ==
                  networking::kStallTimeout,
              "the library times connections out in whole seconds");

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kRealm = "framestream";

struct ResponseDeleter {
  void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
using Response = std::unique_ptr<MHD_Response, ResponseDeleter>;

struct DaemonStopper {
  void operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStopper>;

// Queues response with its content type and no caching; a null response (the
// library out of memory) closes the connection.
MHD_Result respond(MHD_Connection* connection, unsigned status, Response response,
                   const char* contentType) {
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  return MHD_queue_response(connection, status, response.get());
}

Response textResponse(std::string_view text) {
  return Response(MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()),
                                                  MHD_RESPMEM_MUST_COPY));
}

MHD_Result sendText(MHD_Connection* connection, unsigned status, std::string_view text) {
  return respond(connection, status, textResponse(text), kTextType);
}

void releaseFrame(void* frame) {
  std::unique_ptr<std::shared_ptr<const Frame>>(static_cast<std::shared_ptr<const Frame>*>(frame));
}

// A response that serves the frame's JPEG where it lies (the library only
// reads it), holding the frame until the library lets go of the response.
Response jpegResponse(std::shared_ptr<const Frame> frame) {
  auto holder = std::make_unique<std::shared_ptr<const Frame>>(std::move(frame));
  const Frame& held = **holder;
  Response response(MHD_create_response_from_buffer_with_free_callback_cls(
      held.jpegSize(), const_cast<unsigned char*>(held.jpeg()), releaseFrame, holder.get()));
  if (response != nullptr) {
    holder.release();
  }
  return response;
}

MHD_Result countHost(void* count, MHD_ValueKind /*kind*/, const char* key, const char* /*value*/) {
  *static_cast<int*>(count) += strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0;
  return MHD_YES;
}

// A request may name its host once at most (RFC 9112, 3.2); the library
// checks only that an HTTP/1.1 request names it.
bool hostRepeated(MHD_Connection* connection) {
  int hosts = 0;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, countHost, &hosts);
  return hosts > 1;
}

// What the library keeps for a request between the handler's calls: whether
// its request line had a space in the path (the path the handler gets is
// decoded, where %20 is a space too), and whether its head has been seen.
struct RequestState {
  bool spaceInPath;
  bool headSeen;
};
constexpr RequestState kRequestStates[2][2] = {{{false, false}, {false, true}},
                                               {{true, false}, {true, true}}};

void* stateFor(bool spaceInPath, bool headSeen) {
  return const_cast<RequestState*>(&kRequestStates[spaceInPath][headSeen]);
}

// Whether the request announces a body: it is answered as soon as its head
// is there, and the library closes the connection after the answer rather
// than read a body that no path takes.
bool announcesBody(MHD_Connection* connection) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) !=
             nullptr ||
         MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                     MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

struct MhdFree {
  void operator()(char* text) const { MHD_free(text); }
};

// The bind address of the settings, resolved: the first address the
// resolver gives.
posix::SocketAddress listenAddress(const HttpSettings& settings) {
  if (settings.port < 0 || settings.port > 65535) {
    throw HttpError("HTTP port out of range: " + std::to_string(settings.port));
  }
  try {
    return posix::resolve(settings.bindAddress, settings.port, true).front();
  } catch (const posix::ResolveError& error) {
    throw HttpError(error.what());
  }
}

// A socket listening on address, for the library to serve on; throws
// HttpError with the system's reason when it cannot listen there.
posix::Descriptor listenOn(const posix::SocketAddress& address, const std::string& named) {
  posix::Descriptor listening(socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  const int no = 0;
  const bool ready = listening.fd() >= 0 &&
                     setsockopt(listening.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                     (address.family() != AF_INET6 ||
                      setsockopt(listening.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) == 0) &&
                     bind(listening.fd(), address.get(), address.length) == 0 &&
                     listen(listening.fd(), SOMAXCONN) == 0;
  if (!ready) {
    throw HttpError("cannot serve HTTP on " + named + ": " + std::strerror(errno));
  }
  return listening;
}

// The whole of a certificate or key file; throws HttpError naming it.
std::string tlsFile(const std::string& path, const char* what) {
  std::ifstream file(path, std::ios::binary);
  std::string text;
  if (file) {
    text.resize(kMaxTlsFile + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
  }
  if (!file.eof() || file.bad()) {
    throw HttpError(std::string("cannot read the TLS ") + what + " " + path);
  }
  if (text.size() > kMaxTlsFile) {
    throw HttpError(std::string("the TLS ") + what + " " + path + " is larger than " +
                    std::to_string(kMaxTlsFile) + " bytes");
  }
  return text;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpSettings& settings, StreamDescription description, ViewerSource viewers,
       FramePathSource framePaths)
      : stream(std::move(description)),
        tcpViewers(std::move(viewers)),
        paths(std::move(framePaths)),
        allowedHosts(settings.allowedHosts),
        tcpRefused(settings.tcpRefused),
        nats(settings.nats),
        guard(settings.headDeadline) {}

  // Called twice for a request without a body: when its head has arrived,
  // and again at once. An answer queued on the first call makes the library
  // close the connection after it, so ordinary requests are answered on the
  // second, which keeps the connection for the next one.
  static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* /*uploadData*/,
                              std::size_t* /*uploadSize*/, void** requestState) {
    Impl& impl = *static_cast<Impl*>(self);
    const auto* state = *requestState != nullptr ? static_cast<const RequestState*>(*requestState)
                                                 : &kRequestStates[false][false];
    try {
      if (!state->headSeen) {
        *requestState = stateFor(state->spaceInPath, true);
        impl.guard.headArrived(connection);
        const std::string_view verb = method;
        if ((verb == MHD_HTTP_METHOD_GET || verb == MHD_HTTP_METHOD_HEAD) &&
            !announcesBody(connection)) {
          return MHD_YES;
        }
      }
      if (state->spaceInPath) {
        return sendText(connection, MHD_HTTP_BAD_REQUEST, "a space in the path\n");
      }
      return impl.route(connection, url, method, version);
    } catch (const std::exception&) {
      return MHD_NO;
    }
  }

  // The request line has arrived: the request's first state.
  static void* onRequestLine(void* /*self*/, const char* uri, MHD_Connection* /*connection*/) {
    return stateFor(std::strchr(uri, ' ') != nullptr, false);
  }

  static void onConnection(void* self, MHD_Connection* connection, void** /*socketState*/,
                           MHD_ConnectionNotificationCode code) {
    RequestGuard& guard = static_cast<Impl*>(self)->guard;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      guard.opened(connection, info == nullptr ? -1 : info->connect_fd);
    } else {
      guard.closed(connection);
    }
  }

  static void onRequestEnded(void* self, MHD_Connection* connection, void** /*requestState*/,
                             MHD_RequestTerminationCode /*code*/) {
    static_cast<Impl*>(self)->guard.requestEnded(connection);
  }

  MHD_Result route(MHD_Connection* connection, std::string_view path, std::string_view method,
                   std::string_view version) {
    const char* host =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (host == nullptr && version != MHD_HTTP_VERSION_1_0) {
      return sendText(connection, MHD_HTTP_BAD_REQUEST, "no Host\n");
    }
    if (hostRepeated(connection)) {
      return sendText(connection, MHD_HTTP_BAD_REQUEST, "more than one Host\n");
    }
    if (checksHost && host != nullptr && !loopbackHostAllowed(host, allowedHosts)) {
      return sendText(connection, MHD_HTTP_MISDIRECTED_REQUEST,
                      "this server answers for loopback names only\n");
    }
    if (logins && !loggedIn(connection)) {
      return askForLogin(connection);
    }
    using Handler = MHD_Result (Impl::*)(MHD_Connection*);
    static const std::pair<std::string_view, Handler> routes[] = {
        {"/", &Impl::page},
        {"/stream.mjpg", &Impl::streamFrames},
        {"/snapshot.jpg", &Impl::snapshot},
        {"/state", &Impl::stateDocument},
        {"/metrics", &Impl::metrics}};
    for (const auto& [routePath, handler] : routes) {
      if (path != routePath) {
        continue;
      }
      if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
        Response response = textResponse("only GET and HEAD are served\n");
        if (response != nullptr) {
          MHD_add_response_header(response.get(), MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        }
        return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, std::move(response), kTextType);
      }
      return (this->*handler)(connection);
    }
    return sendText(connection, MHD_HTTP_NOT_FOUND, "not found\n");
  }

  bool loggedIn(MHD_Connection* connection) {
    char* password = nullptr;
    const std::unique_ptr<char, MhdFree> user(
        MHD_basic_auth_get_username_password(connection, &password));
    const std::unique_ptr<char, MhdFree> heldPassword(password);
    return user != nullptr && password != nullptr && logins->admits(user.get(), password);
  }

  MHD_Result askForLogin(MHD_Connection* connection) {
    ++loginsRefused;
    Response response = textResponse("a login is needed\n");
    if (response == nullptr) {
      return MHD_NO;
    }
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, kTextType);
    return MHD_queue_basic_auth_fail_response(connection, kRealm, response.get());
  }

  MHD_Result page(MHD_Connection* connection) {
    Response response(MHD_create_response_from_buffer(std::strlen(kPage), const_cast<char*>(kPage),
                                                      MHD_RESPMEM_PERSISTENT));
    return respond(connection, MHD_HTTP_OK, std::move(response), "text/html; charset=utf-8");
  }

  MHD_Result streamFrames(MHD_Connection* connection) {
    if (hub.streams() >= static_cast<std::size_t>(kMaxStreams)) {
      ++streamsRefused;
      return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                      "too many streams (" + std::to_string(kMaxStreams) + "); try again later\n");
    }
    return respond(connection, MHD_HTTP_OK, Response(createStreamResponse(hub, connection)),
                   (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
  }

  MHD_Result snapshot(MHD_Connection* connection) {
    Published newest = hub.newest();
    if (newest.frame == nullptr) {
      return sendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "no frame yet\n");
    }
    return respond(connection, MHD_HTTP_OK, jpegResponse(std::move(newest.frame)), "image/jpeg");
  }

  MHD_Result stateDocument(MHD_Connection* connection) {
    return respond(connection, MHD_HTTP_OK, textResponse(stateJson(state())), "application/json");
  }

  MHD_Result metrics(MHD_Connection* connection) {
    ServerState now = state();
    tcpTotals.observe(now.tcpViewers);
    httpTotals.observe(now.httpStreams);
    now.tcpTotals = tcpTotals;
    now.httpTotals = httpTotals;
    now.streamsRefused = streamsRefused;
    now.loginsRefused = loginsRefused;
    return respond(connection, MHD_HTTP_OK, textResponse(stateMetrics(now)),
                   "text/plain; version=0.0.4; charset=utf-8");
  }

  ServerState state() const {
    ServerState now;
    now.stream = stream;
    now.framesSent = hub.published();
    now.framesPerSecond = hub.framesPerSecond();
    now.tcpViewers = tcpViewers();
    now.httpStreams = hub.streamStats();
    now.tcpRefused = tcpRefused ? tcpRefused() : 0;
    if (nats) {
      now.nats = nats();
    }
    if (paths) {
      now.paths = paths();
    }
    return now;
  }

  const StreamDescription stream;
  const ViewerSource tcpViewers;
  const FramePathSource paths;
  bool checksHost = false;  // on a loopback bind address
  const std::vector<std::string> allowedHosts;
  const std::function<std::uint64_t()> tcpRefused;
  const std::function<std::optional<NatsState>()> nats;
  FrameHub hub;
  RequestGuard guard;
  std::optional<Logins> logins;  // none: no login asked for
  // The HTTP thread's own: the figures /metrics adds up over time.
  TransportTotals tcpTotals;
  TransportTotals httpTotals;
  std::uint64_t streamsRefused = 0;
  std::uint64_t loginsRefused = 0;
  int port = 0;
  std::string url;
  bool exposedInPlainText = false;
  Daemon daemon;  // last: stopped first, while the rest is still there
};

HttpServer::HttpServer(const HttpSettings& settings, StreamDescription stream,
                       ViewerSource tcpViewers, FramePathSource paths)
    : _impl(std::make_unique<Impl>(settings, std::move(stream), std::move(tcpViewers),
                                   std::move(paths))) {
  const bool tls = !settings.certificateFile.empty() || !settings.keyFile.empty();
  if (tls && (settings.certificateFile.empty() || settings.keyFile.empty())) {
    throw HttpError("TLS needs both a certificate and its key");
  }
  const std::string certificate = tls ? tlsFile(settings.certificateFile, "certificate") : "";
  const std::string key = tls ? tlsFile(settings.keyFile, "key") : "";
  if (!settings.loginsFile.empty()) {
    _impl->logins.emplace(settings.loginsFile);
  }
  const posix::SocketAddress address = listenAddress(settings);
  const std::string named =
      posix::bracketed(settings.bindAddress) + ":" + std::to_string(settings.port);
  posix::Descriptor listening = listenOn(address, named);
  _impl->port = posix::boundAddress(listening.fd()).port();
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (address.family() == AF_INET6) {
    flags |= MHD_USE_IPv6;
  }
  std::vector<MHD_OptionItem> tlsOptions;
  if (tls) {
    flags |= MHD_USE_TLS;
    tlsOptions.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key.c_str())});
    tlsOptions.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(certificate.c_str())});
  }
  tlsOptions.push_back({MHD_OPTION_END, 0, nullptr});
  _impl->daemon.reset(MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::onRequest, _impl.get(), MHD_OPTION_LISTEN_SOCKET,
      // The library's from here: it closes the socket when it stops, and
      // when it fails to start.
      listening.release(), MHD_OPTION_ARRAY, tlsOptions.data(), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(std::max<std::chrono::seconds::rep>(settings.stallTimeout.count(), 1)),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kMaxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(settings.maxConnectionsPerAddress),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION,
      &Impl::onConnection, _impl.get(), MHD_OPTION_NOTIFY_COMPLETED, &Impl::onRequestEnded,
      _impl.get(), MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, _impl.get(),
      // Not strict: a strict library closes a request line with a space in
      // its path unanswered; route answers it 400, and a missing Host too.
      MHD_OPTION_STRICT_FOR_CLIENT, 0, MHD_OPTION_END));
  if (_impl->daemon == nullptr) {
    throw HttpError("cannot serve HTTP on " + named +
                    (tls ? ": the TLS certificate and key do not make a usable PEM pair" : ""));
  }
  _impl->url = std::string(tls ? "https" : "http") + "://" +
               posix::bracketed(settings.bindAddress) + ":" + std::to_string(port()) + "/";
  _impl->checksHost = address.loopback();
  _impl->exposedInPlainText = !address.loopback() && !tls && !_impl->logins;
}

HttpServer::~HttpServer() {
  // The library must not be stopped while a connection is suspended.
  _impl->hub.stop();
  _impl->daemon.reset();
}

int HttpServer::port() const {
  return _impl->port;
}

std::string HttpServer::url() const {
  return _impl->url;
}

bool HttpServer::exposedInPlainText() const {
  return _impl->exposedInPlainText;
}

void HttpServer::publish(std::shared_ptr<const networking::Buffer> imageMessage) {
  _impl->hub.publish(std::make_shared<const Frame>(std::move(imageMessage)));
}

ServerState HttpServer::state() const {
  return _impl->state();
}

}  // namespace http
