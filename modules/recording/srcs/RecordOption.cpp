/*
 * Maps the parsed record path to an optional recorder, opening the file right away so that a bad
 * path shows at startup.
 */
#include "recording/RecordOption.hpp"

#include <any>
#include <string>
#include <utility>

namespace recording {

std::optional<MjpegRecorder> recorderFor(const ParsedArgs& args) {
  const auto path = std::any_cast<std::string>(args.at("record"));
  if (path.empty()) {
    return std::nullopt;
  }
  try {
    // Built in place because the recorder can be neither copied nor moved.
    return std::optional<MjpegRecorder>(std::in_place, path);
  } catch (const RecordError& error) {
    ArgumentParser::reject("record", path, error.what());
  }
}

}  // namespace recording
