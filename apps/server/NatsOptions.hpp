#pragma once

#include <optional>
#include <string>
#include <vector>

#include "options/ArgumentParser.hpp"
#include "relay/EdgeSubscriber.hpp"
#include "relay/Settings.hpp"

// The server's options for serving past one machine: --publish and --stream
// for an origin, and the settings that an origin and an edge share (logins,
// TLS files, the write deadline, the silence).
void addNatsOptions(ArgumentParser& parser);

// Whether --publish was given.
bool publishes(const ParsedArgs& args);
// The stream --stream names; ends the process naming the option when the
// name is not allowed.
std::string streamOption(const ParsedArgs& args);

// The connection settings for servers, from the options: the credentials
// from --nats-credentials or the environment, the TLS files and the write
// deadline. Ends the process naming the option when the credentials file
// cannot be used.
relay::ConnectionSettings natsSettings(const ParsedArgs& args, std::vector<std::string> servers);
// The servers and stream of --source when it names a NATS stream (none for
// any other source); ends the process naming the option when it is not a
// server list and a stream name.
std::optional<relay::StreamSource> edgeSourceOption(const std::string& text);
// The servers of --publish; ends the process naming the option when they
// are not a server list.
std::vector<std::string> publishServers(const ParsedArgs& args);
// The edge's timing, from --nats-silence.
relay::EdgeTiming edgeTiming(const ParsedArgs& args);
