#include "http/ServerState.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace http {

namespace {

using networking::ViewerStats;

// The instant as UTC in ISO 8601, to the millisecond.
std::string isoTime(std::chrono::system_clock::time_point when) {
  const auto sinceEpoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

double unixSeconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

nlohmann::json viewerJson(const ViewerStats& viewer) {
  return {{"address", viewer.address},
          {"port", viewer.port},
          {"connectedSince", isoTime(viewer.connectedSince)},
          {"framesSent", viewer.framesSent},
          {"framesSkipped", viewer.framesSkipped},
          {"bytesSent", viewer.bytesSent},
          {"bytesQueued", viewer.bytesQueued}};
}

nlohmann::json viewersJson(const std::vector<ViewerStats>& viewers) {
  nlohmann::json list = nlohmann::json::array();
  for (const ViewerStats& viewer : viewers) {
    list.push_back(viewerJson(viewer));
  }
  return list;
}

// A label value with backslash, double quote and line end escaped.
std::string labelValue(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Writes the metrics text, one family at a time: its HELP and TYPE lines,
// then its samples.
class MetricsWriter {
 public:
  explicit MetricsWriter(std::ostringstream& out) : _out(out) { _out.precision(15); }

  void family(const char* name, const char* type, const char* help) {
    _name = name;
    _out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  template <typename Value>
  void sample(Value value, const std::string& labels = "") {
    _out << _name;
    if (!labels.empty()) {
      _out << '{' << labels << '}';
    }
    _out << ' ' << value << '\n';
  }

 private:
  std::ostringstream& _out;
  std::string _name;
};

struct Transport {
  const char* name;
  const std::vector<ViewerStats>& viewers;
};

std::string viewerLabels(const char* transport, const ViewerStats& viewer) {
  return std::string("transport=\"") + transport + "\",address=\"" + labelValue(viewer.address) +
         "\",port=\"" + std::to_string(viewer.port) + '"';
}

// One family with a sample per viewer of every transport.
template <typename Figure>
void viewerFamily(MetricsWriter& metrics, const std::vector<Transport>& transports,
                  const char* name, const char* type, const char* help, Figure figure) {
  metrics.family(name, type, help);
  for (const Transport& transport : transports) {
    for (const ViewerStats& viewer : transport.viewers) {
      metrics.sample(figure(viewer), viewerLabels(transport.name, viewer));
    }
  }
}

nlohmann::json natsJson(const NatsState& nats) {
  return {{"role", nats.role},
          {"connected", nats.connected},
          {"server", nats.server},
          {"reconnects", nats.reconnects},
          {"origin", nats.origin},
          {"frames", nats.frames},
          {"framesSkipped", nats.skipped},
          {"framesStale", nats.stale},
          {"framesJunk", nats.junk},
          {"framesRefused", nats.refused},
          {"secondsSinceFrame", nats.secondsSinceFrame},
          {"originDown", nats.originDown}};
}

void natsMetrics(MetricsWriter& metrics, const NatsState& nats) {
  metrics.family("framestream_nats_info", "gauge",
                 "The NATS side: role, connected server and origin instance.");
  metrics.sample(1, "role=\"" + labelValue(nats.role) + "\",server=\"" + labelValue(nats.server) +
                        "\",origin=\"" + labelValue(nats.origin) + '"');
  metrics.family("framestream_nats_connected", "gauge", "1 while connected to a NATS server.");
  metrics.sample(nats.connected ? 1 : 0);
  metrics.family("framestream_nats_reconnects_total", "counter", "Reconnections to NATS.");
  metrics.sample(nats.reconnects);
  metrics.family("framestream_nats_frames_total", "counter",
                 "Frames published to NATS (origin) or received from it (edge).");
  metrics.sample(nats.frames);
  metrics.family("framestream_nats_frames_dropped_total", "counter",
                 "Frames not published or not served, by reason.");
  metrics.sample(nats.skipped, "reason=\"skipped\"");
  metrics.sample(nats.stale, "reason=\"stale\"");
  metrics.sample(nats.junk, "reason=\"junk\"");
  metrics.sample(nats.refused, "reason=\"too_long\"");
  metrics.family("framestream_nats_seconds_since_frame", "gauge",
                 "Seconds since the last frame from NATS; -1 before the first.");
  metrics.sample(nats.secondsSinceFrame);
  metrics.family("framestream_nats_origin_down", "gauge", "1 while no frame came for the silence.");
  metrics.sample(nats.originDown ? 1 : 0);
}

nlohmann::json pathsJson(const FramePaths& paths) {
  return {{"encoded", paths.encoded},
          {"passedThrough", paths.passedThrough},
          {"sizeDiffers", paths.sizeDiffers},
          {"dropped", paths.dropped},
          {"last", paths.last}};
}

}  // namespace

std::string stateJson(const ServerState& state) {
  nlohmann::json document = {
      {"source", state.stream.source},
      {"frame", {{"width", state.stream.width}, {"height", state.stream.height}}},
      {"framesSent", state.framesSent},
      {"framesPerSecond", state.framesPerSecond},
      {"tcpViewers", viewersJson(state.tcpViewers)},
      {"httpStreams", viewersJson(state.httpStreams)},
      {"framePaths", pathsJson(state.paths)}};
  if (state.nats) {
    document["nats"] = natsJson(*state.nats);
  }
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string stateMetrics(const ServerState& state) {
  std::ostringstream out;
  MetricsWriter metrics(out);
  metrics.family("framestream_source_info", "gauge", "Where the frames come from.");
  metrics.sample(1, "source=\"" + labelValue(state.stream.source) + '"');
  metrics.family("framestream_frame_width_pixels", "gauge", "Width of the frames.");
  metrics.sample(state.stream.width);
  metrics.family("framestream_frame_height_pixels", "gauge", "Height of the frames.");
  metrics.sample(state.stream.height);
  metrics.family("framestream_frames_sent_total", "counter", "Frames published since the start.");
  metrics.sample(state.framesSent);
  metrics.family("framestream_frames_per_second", "gauge",
                 "Frame rate measured over the last seconds.");
  metrics.sample(state.framesPerSecond);

  metrics.family("framestream_frames_by_path_total", "counter",
                 "Frames by the way they went out: encoded, passed through as received, or "
                 "dropped for a newer one.");
  metrics.sample(state.paths.encoded, "path=\"encoded\"");
  metrics.sample(state.paths.passedThrough, "path=\"passed_through\"");
  metrics.sample(state.paths.dropped, "path=\"dropped\"");
  metrics.family("framestream_frames_size_differs_total", "counter",
                 "Frames passed through at another size than the frame size message announced.");
  metrics.sample(state.paths.sizeDiffers);

  const std::vector<Transport> transports{{"tcp", state.tcpViewers}, {"http", state.httpStreams}};
  metrics.family("framestream_viewers", "gauge", "Viewers connected, by transport.");
  for (const Transport& transport : transports) {
    metrics.sample(transport.viewers.size(), std::string("transport=\"") + transport.name + '"');
  }
  metrics.family("framestream_tcp_connections_refused_total", "counter",
                 "TCP connections closed at once because the viewer limit was reached.");
  metrics.sample(state.tcpRefused);
  viewerFamily(metrics, transports, "framestream_viewer_connected_since_seconds", "gauge",
               "When the viewer connected, in seconds since the Unix epoch.",
               [](const ViewerStats& viewer) { return unixSeconds(viewer.connectedSince); });
  viewerFamily(metrics, transports, "framestream_viewer_frames_sent_total", "counter",
               "Frames written out whole to the viewer.",
               [](const ViewerStats& viewer) { return viewer.framesSent; });
  viewerFamily(metrics, transports, "framestream_viewer_frames_skipped_total", "counter",
               "Frames replaced by a newer one before the viewer was sent them.",
               [](const ViewerStats& viewer) { return viewer.framesSkipped; });
  viewerFamily(metrics, transports, "framestream_viewer_bytes_sent_total", "counter",
               "Bytes written to the viewer.",
               [](const ViewerStats& viewer) { return viewer.bytesSent; });
  viewerFamily(metrics, transports, "framestream_viewer_bytes_queued", "gauge",
               "Bytes waiting to be written to the viewer.",
               [](const ViewerStats& viewer) { return viewer.bytesQueued; });
  if (state.nats) {
    natsMetrics(metrics, *state.nats);
  }
  return out.str();
}

}  // namespace http
