/*
 * Decides whether a Host field names this machine or a configured name, by first cutting it down
 * to a lower-case name without port or brackets.
 */
#include "HostCheck.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <optional>

namespace http {

namespace {

bool allDigits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The name of a Host field without its port; nothing for a malformed one.
std::optional<std::string> hostName(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  // An IPv6 literal has colons of its own, so its brackets mark where the port may start:
  // "[::1]:8080" gives "::1" and ":8080". Without brackets, "::1" is cut at its first colon and
  // refused below.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  // What follows the name must be a colon and digits; a colon alone passes too.
  if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) {
    return std::nullopt;
  }
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
  in_addr parsed{};
  // The whole text must parse as IPv4, so a name that merely starts with "127." does not pass.
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 &&
         (ntohl(parsed.s_addr) >> 24) == IN_LOOPBACKNET;
}

bool loopbackHostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  const std::optional<std::string> name = hostName(host);
  if (!name) {
    return false;
  }
  if (*name == "localhost" || *name == "::1" || isLoopbackAddress(*name)) {
    return true;
  }
  return std::any_of(allowed.begin(), allowed.end(), [&name](const std::string& entry) {
    return strcasecmp(entry.c_str(), name->c_str()) == 0;
  });
}

}  // namespace http
