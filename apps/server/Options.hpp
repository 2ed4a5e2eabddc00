#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "FrameSource.hpp"
#include "options/ArgumentParser.hpp"

// The server's command line.

inline constexpr int kDefaultServerPort = 12345;
inline constexpr int kDefaultQuality = 90;
inline constexpr int kHighestFps = 1000;
// The value of --http when it is not given.
inline constexpr int kHttpOff = -1;
// Where the HTTP side listens unless --http-bind says.
inline constexpr const char* kHttpBindDefault = "127.0.0.1";

// Declares the server's options, with the checks of their values, on parser.
void addServerOptions(ArgumentParser& parser);

// Ends the process with a line naming the option when one is given without
// the option it needs (--http-bind and --http-allow-host need --http).
void checkOptionsNeeded(const ParsedArgs& args);

// The source the options name, opened, and its first frame; ends the
// process with a line naming the option when it does not open.
std::unique_ptr<FrameSource> openSourceOption(const std::string& text, int fps, cv::Mat& first);
