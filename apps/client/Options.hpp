#pragma once

#include <chrono>
#include <optional>

#include "FrameSaver.hpp"
#include "options/ArgumentParser.hpp"
#include "recording/RecordOption.hpp"

// The viewer's command line.

inline constexpr int kDefaultClientPort = 12345;
inline constexpr const char* kDefaultServer = "127.0.0.1";

// The pauses between connection attempts: the first, doubling up to the
// longest.
struct ReconnectPauses {
  // The longest pause is this many times the first.
  static constexpr int kGrowth = 20;

  std::chrono::milliseconds first{100};
  std::chrono::milliseconds longest = first * kGrowth;
};

// Declares the viewer's options, with the checks of their values, on parser.
// Two are for tests and are left out of the usage text:
// --test-frame-size-wait-ms N, how long the viewer waits for the frame size
// message, and --test-reconnect-pause-ms N, the first pause between
// connection attempts (the longest being ReconnectPauses::kGrowth times it).
void addClientOptions(ArgumentParser& parser);

// The default --connect-timeout, and the --frame-timeout that --reconnect
// sets unless it is given (without --reconnect there is none unless given).
inline constexpr int kDefaultConnectTimeoutSeconds = 5;
inline constexpr int kReconnectFrameTimeoutSeconds = 10;

// What the options set.
std::chrono::milliseconds frameSizeWaitOption(const ParsedArgs& args);
std::chrono::milliseconds connectTimeoutOption(const ParsedArgs& args);
// Zero: none.
std::chrono::milliseconds frameTimeoutOption(const ParsedArgs& args);
ReconnectPauses reconnectPausesOption(const ParsedArgs& args);

// The folder to save to, when the options name one; ends the process with
// a line naming the option when it cannot be used.
std::optional<FrameSaver> saverFor(const ParsedArgs& args);
