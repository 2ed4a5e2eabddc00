#include "Logins.hpp"

#include <cstddef>
#include <string>

namespace {

// Where the user name and password of a URL are: from after "://" to the
// last '@' before the end of its host part; npos when it has none.
struct Credentials {
  std::size_t begin = std::string::npos;
  std::size_t end = std::string::npos;  // at the '@'
};

Credentials credentialsOf(const std::string& text, std::size_t from = 0) {
  const std::size_t scheme = text.find("://", from);
  if (scheme == std::string::npos) {
    return {};
  }
  const std::size_t begin = scheme + 3;
  const std::size_t hostEnd = text.find_first_of("/?#'\" \t", begin);
  const std::size_t at = text.rfind('@', hostEnd == std::string::npos ? text.size() : hostEnd);
  if (at == std::string::npos || at < begin) {
    return {};
  }
  return {begin, at};
}

}  // namespace

std::string redactedUrl(const std::string& text) {
  std::string shown = text;
  for (std::size_t from = 0; from < shown.size();) {
    const Credentials credentials = credentialsOf(shown, from);
    if (credentials.begin == std::string::npos) {
      const std::size_t next = shown.find("://", from);
      if (next == std::string::npos) {
        break;
      }
      from = next + 3;
      continue;
    }
    shown.replace(credentials.begin, credentials.end - credentials.begin, "***");
    from = credentials.begin + 3;
  }
  return shown;
}

void hideUrlCredentials(int argc, char** argv) {
  for (int n = 1; n < argc; ++n) {
    const std::string argument = argv[n];
    const Credentials credentials = credentialsOf(argument);
    for (std::size_t at = credentials.begin; at < credentials.end; ++at) {
      argv[n][at] = '*';
    }
  }
}
