#include "http/HttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include <microhttpd.h>

#include "Frame.hpp"
#include "FrameHub.hpp"
#include "HostCheck.hpp"
#include "Page.hpp"
#include "RequestGuard.hpp"
#include "Stream.hpp"
#include "networking/TCPAbstraction.hpp"

namespace http {

namespace {

static_assert(std::chrono::duration_cast<std::chrono::seconds>(networking::kStallTimeout) ==
                  networking::kStallTimeout,
              "the library times connections out in whole seconds");

constexpr const char* kTextType = "text/plain; charset=utf-8";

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

sockaddr_in listenAddress(const HttpSettings& settings) {
  if (settings.port < 0 || settings.port > 65535) {
    throw HttpError("HTTP port out of range: " + std::to_string(settings.port));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(settings.port));
  if (inet_pton(AF_INET, settings.bindAddress.c_str(), &address.sin_addr) != 1) {
    throw HttpError("not a dotted IPv4 address: " + settings.bindAddress);
  }
  return address;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpSettings& settings, StreamDescription description, ViewerSource viewers,
       FramePathSource framePaths)
      : stream(std::move(description)),
        tcpViewers(std::move(viewers)),
        paths(std::move(framePaths)),
        checksHost(isLoopbackAddress(settings.bindAddress)),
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

  MHD_Result page(MHD_Connection* connection) {
    Response response(MHD_create_response_from_buffer(std::strlen(kPage), const_cast<char*>(kPage),
                                                      MHD_RESPMEM_PERSISTENT));
    return respond(connection, MHD_HTTP_OK, std::move(response), "text/html; charset=utf-8");
  }

  MHD_Result streamFrames(MHD_Connection* connection) {
    if (hub.streams() >= static_cast<std::size_t>(kMaxStreams)) {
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
    return respond(connection, MHD_HTTP_OK, textResponse(stateMetrics(state())),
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
  const bool checksHost;  // on a loopback bind address
  const std::vector<std::string> allowedHosts;
  const std::function<std::uint64_t()> tcpRefused;
  const std::function<std::optional<NatsState>()> nats;
  FrameHub hub;
  RequestGuard guard;
  Daemon daemon;  // last: stopped first, while the rest is still there
};

HttpServer::HttpServer(const HttpSettings& settings, StreamDescription stream,
                       ViewerSource tcpViewers, FramePathSource paths)
    : _impl(std::make_unique<Impl>(settings, std::move(stream), std::move(tcpViewers),
                                   std::move(paths))) {
  sockaddr_in address = listenAddress(settings);
  _impl->daemon.reset(MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
      &Impl::onRequest, _impl.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
      MHD_OPTION_CONNECTION_TIMEOUT,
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
    throw HttpError("cannot serve HTTP on " + settings.bindAddress + ":" +
                    std::to_string(settings.port));
  }
}

HttpServer::~HttpServer() {
  // The library must not be stopped while a connection is suspended.
  _impl->hub.stop();
  _impl->daemon.reset();
}

int HttpServer::port() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(_impl->daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
  return info == nullptr ? 0 : info->port;
}

void HttpServer::publish(std::shared_ptr<const networking::Buffer> imageMessage) {
  _impl->hub.publish(std::make_shared<const Frame>(std::move(imageMessage)));
}

ServerState HttpServer::state() const {
  return _impl->state();
}

}  // namespace http
