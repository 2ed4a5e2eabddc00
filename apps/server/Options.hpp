#pragma once

#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "FrameSource.hpp"
#include "options/ArgumentParser.hpp"
#include "recording/RecordOption.hpp"

// The server's command line.

inline constexpr int kDefaultServerPort = 12345;
inline constexpr int kDefaultQuality = 90;
inline constexpr int kHighestFps = 1000;
// The value of --http when it is not given.
inline constexpr int kHttpOff = -1;
// Where the HTTP side listens unless --http-bind says.
inline constexpr const char* kHttpBindDefault = "127.0.0.1";
// The value of --encoders when it is not given: enough for the source's rate.
inline constexpr int kEncodersForTheRate = 0;
inline constexpr int kMostEncoders = 64;
inline constexpr int kDefaultUrlTimeoutMs = 5000;

// Declares the server's options, with the checks of their values, on parser.
void addServerOptions(ArgumentParser& parser);

// Ends the process with a line naming the option when one is given without
// the option it needs (--http-bind and --http-allow-host need --http).
void checkOptionsNeeded(const ParsedArgs& args);

// The source the options name, opened, and its first frame, as received
// with --passthrough (its pixels decoded too); ends the process with a line
// naming the option, and no password of a URL, when it does not open.
std::unique_ptr<FrameSource> openSourceOption(const ParsedArgs& args, SourceFrame& first);

// The encoders that --encoders asks for, or enough for the source's rate:
// one for a source whose JPEG streams pass through, as they need none.
int encoderCount(const ParsedArgs& args, const FrameSource* source, const SourceFrame& first);
