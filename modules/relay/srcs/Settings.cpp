/*
 * Parses and checks what the user gives to reach a stream: server lists, stream names and logins.
 * parseStreamSource splits a source into servers and name and leaves the checks to parseServers
 * and checkStreamName, which throw SettingsError. The publisher and the subscriber both take their
 * subjects from framesSubject and infoSubject, so the two sides agree on them.
 */
#include "relay/Settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace relay {

namespace {

constexpr std::size_t kMaxCredentialsFile = 4096;
constexpr long kHighestPort = 65535;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The length of the scheme part, "nats://" or "tls://"; 0 for neither.
std::size_t schemeLength(const std::string& url) {
  for (const char* scheme : {"nats://", "tls://"}) {
    if (startsWith(url, scheme)) {
      return std::char_traits<char>::length(scheme);
    }
  }
  return 0;
}

bool isHostCharacter(char c) {
  // Brackets and colons allow IPv6 hosts. The cast matters because isalnum is undefined for
  // negative char values.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_' ||
         c == '[' || c == ']' || c == ':';
}

// Throws unless url is scheme://[user:password@]host:port.
void checkServer(const std::string& url) {
  const std::size_t scheme = schemeLength(url);
  if (scheme == 0) {
    throw SettingsError("a server must start with nats:// or tls://: " + withoutLogin(url));
  }
  std::string rest = url.substr(scheme);
  // The last @ ends the login, so a password may contain one.
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    rest = rest.substr(at + 1);
  }
  // The last colon starts the port, which leaves the colons of a bracketed IPv6 host in host.
  const std::size_t colon = rest.rfind(':');
  const std::string host = colon == std::string::npos ? "" : rest.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
  // Tested before std::stol below, which would throw its own exceptions on text without digits or
  // on a number too long. Five digits fit a long; 99999 then fails the range check.
  const bool digits =
      !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      });
  if (host.empty() || !std::all_of(host.begin(), host.end(), isHostCharacter) || !digits ||
      std::stol(port) < 1 || std::stol(port) > kHighestPort) {
    throw SettingsError("a server must be scheme://host:port: " + withoutLogin(url));
  }
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::vector<std::string> parseServers(const std::string& text) {
  std::vector<std::string> servers;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // An empty text or a comma at the end gives an empty entry, which checkServer refuses. For the
    // last entry npos as the count takes the rest.
    servers.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    checkServer(servers.back());
    if (comma == std::string::npos) {
      return servers;
    }
    start = comma + 1;
  }
}

bool isStreamSource(const std::string& text) {
  // Looks at the scheme only; parseStreamSource does the full check.
  return schemeLength(text) != 0;
}

StreamSource parseStreamSource(const std::string& text) {
  const std::size_t slash = text.rfind('/');
  const std::size_t lastScheme = text.rfind("://");
  // Without a name the last slash is the one that ends ://. With nats it is at index 6 and ://
  // starts at 4, so 6 < 7 throws.
  if (slash == std::string::npos || lastScheme == std::string::npos || slash < lastScheme + 3) {
    throw SettingsError("a NATS source must end in /NAME, the stream's name");
  }
  StreamSource source{parseServers(text.substr(0, slash)), text.substr(slash + 1)};
  checkStreamName(source.stream);
  return source;
}

void checkStreamName(const std::string& name) {
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
  // all_of is true for an empty name, hence the separate test. Dots, * and > are not allowed,
  // since they would add levels or wildcards to the NATS subject.
  if (name.empty() || name.size() > kMaxStreamNameLength || !allowed) {
    throw SettingsError("a stream name has 1 to " + std::to_string(kMaxStreamNameLength) +
                        " letters, digits, - and _");
  }
}

std::string framesSubject(const std::string& stream) {
  return "framestream." + stream + ".frames";
}

std::string infoSubject(const std::string& stream) {
  return "framestream." + stream + ".info";
}

std::string withoutLogin(const std::string& url) {
  const std::size_t scheme = schemeLength(url);
  const std::size_t at = url.rfind('@');
  if (scheme == 0 || at == std::string::npos || at < scheme) {
    return url;
  }
  // Cuts up to the last @, as checkServer does, so a password with an @ in it goes as a whole.
  return url.substr(0, scheme) + url.substr(at + 1);
}

void loadCredentials(ConnectionSettings& settings, const std::string& file) {
  if (file.empty()) {
    const char* user = std::getenv("FRAMESTREAM_NATS_USER");
    const char* password = std::getenv("FRAMESTREAM_NATS_PASSWORD");
    // Unset variables give an empty user, and Connection then sets no login.
    settings.user = user != nullptr ? user : "";
    settings.password = password != nullptr ? password : "";
    return;
  }
  std::ifstream in(file);
  std::string line(kMaxCredentialsFile, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  // A file shorter than the buffer sets the fail and end bits, which is the normal case, so only
  // bad() and is_open() count as errors.
  if (in.bad() || !in.is_open()) {
    throw SettingsError("cannot read the credentials file " + file);
  }
  line.resize(static_cast<std::size_t>(in.gcount()));
  // Only the first line counts; trimming also removes the carriage return of a Windows line
  // ending.
  line = trimmed(line.substr(0, line.find('\n')));
  // The first colon splits, so the password may contain more: u:a:b gives the user u and the
  // password a:b. An empty password is accepted, an empty user is not.
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) {
    throw SettingsError("the credentials file " + file + " must hold a line user:password");
  }
  settings.user = line.substr(0, colon);
  settings.password = line.substr(colon + 1);
}

}  // namespace relay
