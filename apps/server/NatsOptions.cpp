/*
 * Declares the command-line options for NATS and turns their parsed values into the structures the
 * relay code takes. The readers look options up by name, so addNatsOptions must have run on the
 * parser first. Where the relay code refuses a value with a SettingsError, the reader catches it
 * and rejects the option by name, with any URL redacted before it is shown.
 */
#include "NatsOptions.hpp"

#include <any>
#include <chrono>
#include <cstring>

#include "Logins.hpp"
#include "options/OptionChecks.hpp"

namespace {

constexpr int kDefaultWriteDeadline = 200;  // ms: above a 4 MiB frame's time on a busy LAN
constexpr int kDefaultSilence = 3000;       // ms
constexpr int kLongestWait = 600000;        // ms

// The option must be stored as a std::string; std::any_cast throws std::bad_any_cast for another
// type, so the int options below are cast separately.
std::string text(const ParsedArgs& args, const char* name) {
  return std::any_cast<std::string>(args.at(name));
}

}  // namespace

void addNatsOptions(ArgumentParser& parser) {
  // The empty default is what publishes() tests for: no URLs means that this server is no origin.
  parser.add_argument<std::string>(
      0, "publish", "", "store", false,
      "also publish every frame to the NATS cluster at these comma-separated nats:// or tls:// "
      "URLs, the nearest first (default: off)",
      "URLS");
  parser.add_argument<std::string>(0, "stream", relay::kDefaultStream, "store", false,
                                   "the name of the stream to publish (letters, digits, - and _; "
                                   "default: " +
                                       std::string(relay::kDefaultStream) + ")",
                                   "NAME");
  parser.add_argument<std::string>(
      0, "nats-credentials", "", "store", false,
      "a file with a line user:password for NATS (default: FRAMESTREAM_NATS_USER and "
      "FRAMESTREAM_NATS_PASSWORD when set)",
      "FILE");
  parser.add_argument<std::string>(0, "nats-ca", "", "store", false,
                                   "TLS: the certificates the NATS servers' must chain to", "FILE");
  parser.add_argument<std::string>(
      0, "nats-cert", "", "store", false,
      "TLS: this client's certificate, for servers that verify clients", "FILE");
  parser.add_argument<std::string>(0, "nats-key", "", "store", false, "TLS: the key of --nats-cert",
                                   "FILE");
  // Too low a value makes a slow but working link count as broken, as a frame still being written
  // when the deadline passes ends the connection.
  parser.add_argument<int>(0, "nats-write-deadline", kDefaultWriteDeadline, "store", false,
                           "the longest a write to NATS may take before the connection counts as "
                           "broken, in ms; above one frame's transfer time (default: " +
                               std::to_string(kDefaultWriteDeadline) + ")",
                           "MS");
  checkWholeNumber(parser, "nats-write-deadline", 1, kLongestWait);
  parser.add_argument<int>(0, "nats-silence", kDefaultSilence, "store", false,
                           "an edge reports the origin down after this long without a frame, "
                           "in ms (default: " +
                               std::to_string(kDefaultSilence) + ")",
                           "MS");
  checkWholeNumber(parser, "nats-silence", 1, kLongestWait);
}

bool publishes(const ParsedArgs& args) {
  return !text(args, "publish").empty();
}

std::string streamOption(const ParsedArgs& args) {
  const std::string stream = text(args, "stream");
  try {
    relay::checkStreamName(stream);
  } catch (const relay::SettingsError& error) {
    ArgumentParser::reject("stream", stream, error.what());
  }
  return stream;
}

// Two steps keep "some other kind of source" apart from "a NATS source written wrongly": the first
// gives nullopt, so that the caller can try other kinds, the second ends in a rejection.
std::optional<relay::StreamSource> edgeSourceOption(const std::string& text) {
  if (!relay::isStreamSource(text)) {
    return std::nullopt;
  }
  try {
    return relay::parseStreamSource(text);
  } catch (const relay::SettingsError& error) {
    // The text may hold user:password@, so only the redacted form goes into the message.
    ArgumentParser::reject("source", redactedUrl(text), error.what());
  }
}

std::vector<std::string> publishServers(const ParsedArgs& args) {
  const std::string urls = text(args, "publish");
  try {
    return relay::parseServers(urls);
  } catch (const relay::SettingsError& error) {
    ArgumentParser::reject("publish", redactedUrl(urls), error.what());
  }
}

// The servers come from the caller because they differ by role: an origin has those of --publish,
// an edge those named in --source.
relay::ConnectionSettings natsSettings(const ParsedArgs& args, std::vector<std::string> servers) {
  relay::ConnectionSettings settings;
  settings.servers = std::move(servers);
  const std::string credentials = text(args, "nats-credentials");
  try {
    // Called even when no file is named, since the credentials may then come from the environment.
    relay::loadCredentials(settings, credentials);
  } catch (const relay::SettingsError& error) {
    ArgumentParser::reject("nats-credentials", credentials, error.what());
  }
  settings.caFile = text(args, "nats-ca");
  settings.certFile = text(args, "nats-cert");
  settings.keyFile = text(args, "nats-key");
  settings.writeDeadline =
      std::chrono::milliseconds(std::any_cast<int>(args.at("nats-write-deadline")));
  return settings;
}

relay::EdgeTiming edgeTiming(const ParsedArgs& args) {
  relay::EdgeTiming timing;
  timing.silence = std::chrono::milliseconds(std::any_cast<int>(args.at("nats-silence")));
  // The wait for the newest frame may not outlast the silence: with --nats-silence 500 it is at
  // most 500 ms, while a default already shorter than the silence stays as it is.
  timing.newestFrameWait = std::min(timing.newestFrameWait, timing.silence);
  return timing;
}
