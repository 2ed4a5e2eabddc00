#pragma once

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "options/ArgumentParser.hpp"

// Checks of option values that both programs use.

// The range of a port option.
inline constexpr long kLowestPort = 1;
inline constexpr long kHighestPort = 65535;
// The top of a count option's range.
inline constexpr long kLargestCount = INT_MAX;

// Makes the int option lopt take only a whole decimal number from low to
// high, with nothing before or after it.
inline void checkWholeNumber(ArgumentParser& parser, const std::string& lopt, long low, long high) {
  const auto accepts = [low, high](const std::string& text) {
    if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) {
      return false;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
  };
  parser.add_check(lopt, accepts,
                   "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
}

// Makes the option lopt take only a dotted IPv4 address.
inline void checkIPv4Address(ArgumentParser& parser, const std::string& lopt) {
  const auto accepts = [](const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
  };
  parser.add_check(lopt, accepts, "a dotted IPv4 address such as 127.0.0.1");
}
