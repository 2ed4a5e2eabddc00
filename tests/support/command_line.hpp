#pragma once

#include <getopt.h>

#include <string>
#include <vector>

#include "options/ArgumentParser.hpp"

namespace command_line {

// Parses words (after the program name) with a fresh scanner state.
inline ParsedArgs parse(ArgumentParser& parser, std::vector<std::string> words) {
  words.insert(words.begin(), "program");
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  optind = 0;  // getopt_long re-initialises on the next call
  return parser.parse_args(static_cast<int>(words.size()), argv.data());
}

}  // namespace command_line
