/*
 * Turns host names and socket state into SocketAddress values and reads them back as text.
 * resolve() strips URL brackets, decides whether the name may be looked up, and copies each result
 * of getaddrinfo into storage that outlives the list. The accessors pick the sockaddr layout by
 * family(), so storage must hold an address of the family it states. Ports and addresses stay in
 * network byte order inside storage.
 */
#include "posix/Addresses.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace posix {

namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// host without the brackets of an IPv6 literal written as in a URL.
std::string unbracketed(const std::string& host) {
  // The size test comes first because front() and back() need a non-empty string; "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Whether name can only be meant as a literal address: digits and dots, or
// a colon. It is never looked up, so that a mistyped address is refused at
// once instead of being sent to a name server.
bool looksLiteral(const std::string& name) {
  return name.find(':') != std::string::npos ||
         (!name.empty() && name.find_first_not_of("0123456789.") == std::string::npos);
}

}  // namespace

// For a family other than IPv4 or IPv6 the buffer stays as initialised and the result is empty.
std::string SocketAddress::host() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
              sizeof text);
  } else if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text,
              sizeof text);
  }
  return text;
}

int SocketAddress::port() const {
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string SocketAddress::text() const {
  return bracketed(host()) + ":" + std::to_string(port());
}

SocketAddress SocketAddress::unmapped() const {
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
  // The family is tested first, so the IPv6 fields are read only when storage holds them.
  if (family() != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    return *this;
  }
  SocketAddress v4;
  auto& address = reinterpret_cast<sockaddr_in&>(v4.storage);
  address.sin_family = AF_INET;
  address.sin_port = v6.sin6_port;
  std::memcpy(&address.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof address.sin_addr);
  v4.length = sizeof address;
  return v4;
}

bool SocketAddress::loopback() const {
  if (family() == AF_INET) {
    const in_addr_t address =
        ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
    return (address >> 24) == 127;
  }
  if (family() != AF_INET6) {
    return false;
  }
  const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&address)) {
    return true;
  }
  return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

std::vector<SocketAddress> resolve(const std::string& host, int port, bool passive) {
  const std::string name = unbracketed(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const bool literal = looksLiteral(name);
  // AI_NUMERICHOST keeps a literal from reaching a name server. AI_PASSIVE matters only with a
  // null host, where it selects the wildcard address instead of loopback.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0) | (literal ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int failure =
      getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &found);
  if (failure != 0) {
    throw ResolveError(
        "cannot resolve " + host + ": " +
        (literal && failure == EAI_NONAME ? "not an IPv4 or IPv6 address" : gai_strerror(failure)));
  }
  // Owns the list only after success, and frees it even if push_back throws.
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // A longer address would overrun storage in the memcpy below.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  if (addresses.empty()) {
    throw ResolveError("cannot resolve " + host + ": no TCP address");
  }
  return addresses;
}

SocketAddress boundAddress(int fd) {
  SocketAddress address;
  // getsockname reads the length as the room available and overwrites it with the address's real
  // size.
  address.length = sizeof address.storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    address = SocketAddress{};
  }
  return address;
}

std::string bracketed(const std::string& host) {
  // An empty host has no colon, so front() is never called on it. "::1" gains brackets; "[::1]"
  // and "example.org" stay as they are.
  const bool bare = host.find(':') == std::string::npos || host.front() == '[';
  return bare ? host : "[" + host + "]";
}

}  // namespace posix
