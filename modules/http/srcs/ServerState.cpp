/*
 * Turns a snapshot of the server into two texts: a JSON document, which the page's script reads,
 * and metrics in the Prometheus text format. The figures of a viewer vanish with it, so
 * TransportTotals keeps sums that outlast it: observe compares the viewers now present with those
 * of the call before and adds the departed to a running total. The metrics read these totals as
 * the last observe left them, so it has to run before stateMetrics for the counters to be current.
 * The JSON lists the present viewers directly and does not use the totals.
 */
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
  // What is left after the whole seconds: 1500 ms after the epoch gives 1 second and 500 ms,
  // printed as 1970-01-01T00:00:01.500Z.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  // The _r form fills the caller's struct instead of a static one shared between threads.
  gmtime_r(&whole, &parts);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

// The page's script takes all of these but bytesQueued by name, and parses connectedSince as a
// date.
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
  // Made an array explicitly: a default json value would be written as null when there is no
  // viewer, and the page's loop over the list would fail.
  nlohmann::json list = nlohmann::json::array();
  for (const ViewerStats& viewer : viewers) {
    list.push_back(viewerJson(viewer));
  }
  return list;
}

// A label value with backslash, double quote and line end escaped.
std::string labelValue(const std::string& text) {
  // Built one character at a time into a new text, so a backslash added for a quote is not escaped
  // again. A source named a"b becomes a\"b; unescaped, its quote would end the label early and
  // spoil the line.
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
  // Fifteen digits instead of the stream's default six, with which a double of 1234567 would come
  // out as 1.23457e+06. Whole-number types are not affected. The stream is held by reference and
  // must outlive the writer.
  explicit MetricsWriter(std::ostringstream& out) : _out(out) { _out.precision(15); }

  // Keeps the name for the samples that follow, so it must be called before sample, and all
  // samples of one family must be written before the next family starts.
  void family(const char* name, const char* type, const char* help) {
    _name = name;
    _out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // Takes the labels without their braces, already escaped. After family "x", a value of 3 with
  // label a="b" and suffix "_sum" is written as x_sum{a="b"} 3. The suffix serves the histogram,
  // whose series share one HELP and TYPE.
  template <typename Value>
  void sample(Value value, const std::string& labels = "", const char* suffix = "") {
    _out << _name << suffix;
    if (!labels.empty()) {
      _out << '{' << labels << '}';
    }
    _out << ' ' << value << '\n';
  }

 private:
  std::ostringstream& _out;
  std::string _name;
};

std::string transportLabel(const char* transport) {
  return std::string("transport=\"") + transport + '"';
}

// Refers to the lists and totals without copying them, so it may not outlive the ServerState it
// was made from.
struct Transport {
  const char* name;
  const std::vector<ViewerStats>& viewers;
  const TransportTotals& totals;
};

// One family with a sample per transport.
template <typename Figure>
void transportFamily(MetricsWriter& metrics, const std::vector<Transport>& transports,
                     const char* name, const char* type, const char* help, Figure figure) {
  metrics.family(name, type, help);
  // figure picks the number out of each transport, so all transports report it under the same name
  // and differ in the label only.
  for (const Transport& transport : transports) {
    metrics.sample(figure(transport), transportLabel(transport.name));
  }
}

// A plain whole number, used as part of the key that identifies a connection.
std::int64_t sinceEpoch(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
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

// Uses the same figures as natsJson under other names: what is framesRefused there is the reason
// "too_long" here.
void natsMetrics(MetricsWriter& metrics, const NatsState& nats) {
  metrics.family("framestream_nats_info", "gauge",
                 "The NATS side: role, connected server and origin instance.");
  // The value is a constant 1; the information is in the labels, since a sample can hold only a
  // number. These texts vary, so they go through labelValue, unlike the fixed labels below.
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

// Each call adds one observation per viewer to the histogram, so calling it more than once per
// scrape would count the same queues again.
void TransportTotals::observe(const std::vector<ViewerStats>& viewers) {
  std::map<Key, ViewerStats> present;
  for (const ViewerStats& viewer : viewers) {
    // The connection time is part of the key because an address and port can be used again: a new
    // connection from the same port then counts as another viewer, and the old one's figures are
    // not lost.
    present.emplace(Key{viewer.address, viewer.port, sinceEpoch(viewer.connectedSince)}, viewer);
    std::size_t bucket = 0;
    // Finds the first bound that is not below the queue; a queue equal to a bound belongs to that
    // bound.
    while (bucket < kQueueBuckets.size() && viewer.bytesQueued > kQueueBuckets[bucket]) {
      ++bucket;
    }
    // The buckets are cumulative, so every one from there on goes up. With bounds of 10 and 100,
    // say, a queue of 50 passes over the first and raises the second and the last, unbounded one.
    for (; bucket < _queueBuckets.size(); ++bucket) {
      ++_queueBuckets[bucket];
    }
    _queueSum += viewer.bytesQueued;
  }
  // Viewers of the call before that are absent now are added once, with the figures last seen. If
  // _gone holds 100 frames and a viewer last seen with 40 leaves, _gone becomes 140 and the total
  // stays at 140. bytesQueued is left out, as a departed viewer has nothing waiting.
  for (const auto& [key, viewer] : _present) {
    if (present.count(key) == 0) {
      _gone.framesSent += viewer.framesSent;
      _gone.framesSkipped += viewer.framesSkipped;
      _gone.bytesSent += viewer.bytesSent;
    }
  }
  // Only after the loop above, which still needs the earlier viewers.
  _present = std::move(present);
}

// Adds up one figure over the viewers of the last observe; 0 when there are none.
template <typename Figure>
std::uint64_t TransportTotals::presentSum(Figure figure) const {
  std::uint64_t sum = 0;
  for (const auto& entry : _present) {
    sum += figure(entry.second);
  }
  return sum;
}

// A viewer's frames move from the second part to the first when it leaves, so its leaving does not
// lower the counter.
std::uint64_t TransportTotals::framesSent() const {
  return _gone.framesSent + presentSum([](const ViewerStats& v) { return v.framesSent; });
}

std::uint64_t TransportTotals::framesSkipped() const {
  return _gone.framesSkipped + presentSum([](const ViewerStats& v) { return v.framesSkipped; });
}

std::uint64_t TransportTotals::bytesSent() const {
  return _gone.bytesSent + presentSum([](const ViewerStats& v) { return v.bytesSent; });
}

// Present viewers only: this is a gauge and may fall, unlike the three counters above.
std::uint64_t TransportTotals::bytesQueued() const {
  return presentSum([](const ViewerStats& v) { return v.bytesQueued; });
}

std::string stateJson(const ServerState& state) {
  nlohmann::json document = {
      {"source", state.stream.source},
      {"frame", {{"width", state.stream.width}, {"height", state.stream.height}}},
      {"framesSent", state.framesSent},
      {"framesPerSecond", state.framesPerSecond},
      {"tcpViewers", viewersJson(state.tcpViewers)},
      {"httpStreams", viewersJson(state.httpStreams)},
      {"framePaths", pathsJson(state.paths)}};
  // Without a NATS side the key is absent, not null.
  if (state.nats) {
    document["nats"] = natsJson(*state.nats);
  }
  // Compact, on one line. The replace handler puts a replacement character for bytes that are not
  // valid UTF-8, for example in a source name; the default handler would throw and there would be
  // no answer at all.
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

  // The order here is the order of the samples in each family below.
  const std::vector<Transport> transports{{"tcp", state.tcpViewers, state.tcpTotals},
                                          {"http", state.httpStreams, state.httpTotals}};
  // Counted from the list itself, while the families after it take their figures from the totals.
  transportFamily(metrics, transports, "framestream_viewers", "gauge",
                  "Viewers connected, by transport.",
                  [](const Transport& transport) { return transport.viewers.size(); });
  transportFamily(metrics, transports, "framestream_viewer_frames_sent_total", "counter",
                  "Frames written out whole to the viewers, gone ones included.",
                  [](const Transport& transport) { return transport.totals.framesSent(); });
  transportFamily(metrics, transports, "framestream_viewer_frames_skipped_total", "counter",
                  "Frames replaced by a newer one before a viewer was sent them.",
                  [](const Transport& transport) { return transport.totals.framesSkipped(); });
  transportFamily(metrics, transports, "framestream_viewer_bytes_sent_total", "counter",
                  "Bytes written to the viewers, gone ones included.",
                  [](const Transport& transport) { return transport.totals.bytesSent(); });
  transportFamily(metrics, transports, "framestream_viewer_bytes_queued", "gauge",
                  "Bytes waiting to be written to the viewers connected.",
                  [](const Transport& transport) { return transport.totals.bytesQueued(); });

  metrics.family("framestream_viewer_queue_bytes", "histogram",
                 "Bytes waiting to be written to each viewer, observed at each scrape.");
  for (const Transport& transport : transports) {
    const std::string label = transportLabel(transport.name);
    const auto& buckets = transport.totals.queueBuckets();
    // The counts were made cumulative by observe, so they are written as they stand; adding them
    // up here would count viewers twice.
    for (std::size_t i = 0; i < kQueueBuckets.size(); ++i) {
      metrics.sample(buckets[i], label + ",le=\"" + std::to_string(kQueueBuckets[i]) + '"',
                     "_bucket");
    }
    // The format requires a +Inf bucket, equal to the _count sample below.
    metrics.sample(buckets.back(), label + ",le=\"+Inf\"", "_bucket");
    metrics.sample(transport.totals.queueSum(), label, "_sum");
    metrics.sample(transport.totals.queueSamples(), label, "_count");
  }

  metrics.family("framestream_http_requests_refused_total", "counter",
                 "HTTP requests answered with a refusal, by reason.");
  metrics.sample(state.streamsRefused, "reason=\"too_many_streams\"");
  metrics.sample(state.loginsRefused, "reason=\"login\"");
  metrics.family("framestream_tcp_connections_refused_total", "counter",
                 "TCP connections closed at once because the viewer limit was reached.");
  metrics.sample(state.tcpRefused);
  // The NATS families are left out altogether when there is no NATS side, so zeros are not
  // mistaken for measurements.
  if (state.nats) {
    natsMetrics(metrics, *state.nats);
  }
  return out.str();
}

}  // namespace http
