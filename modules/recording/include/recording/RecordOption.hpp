#pragma once

#include <optional>

#include "options/ArgumentParser.hpp"
#include "recording/MjpegRecorder.hpp"

namespace recording {

// The recording that a program's --record option asks for (none when it is
// empty); ends the process with a line naming the option when the file
// cannot be made.
std::optional<MjpegRecorder> recorderFor(const ParsedArgs& args);

}  // namespace recording
