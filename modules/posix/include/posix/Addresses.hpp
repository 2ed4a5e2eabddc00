#pragma once

#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace posix {

// One socket address of any family, as the resolver gives it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // The numeric host: "127.0.0.1", "::1".
  std::string host() const;
  int port() const;
  // host:port, an IPv6 host in brackets: "127.0.0.1:80", "[::1]:80".
  std::string text() const;
  // The IPv4 address of an IPv4-mapped IPv6 one (::ffff:a.b.c.d), as a
  // dual-stack socket reports an IPv4 peer; any other address as it is.
  SocketAddress unmapped() const;
  // Whether the address is on the loopback interface (127.0.0.0/8, ::1,
  // IPv4-mapped 127.0.0.0/8).
  bool loopback() const;
};

// A host name or literal address that does not resolve; what says which and
// the resolver's reason.
class ResolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every TCP address of host at port, in the resolver's order: names, dotted
// IPv4 and IPv6 literals (with or without brackets). passive: addresses to
// listen on, where an empty host means every interface. Throws ResolveError.
std::vector<SocketAddress> resolve(const std::string& host, int port, bool passive = false);

// The local address of a socket; the family unset when it has none.
SocketAddress boundAddress(int fd);

// host with brackets around an IPv6 literal, for host:port texts and URLs.
std::string bracketed(const std::string& host);

}  // namespace posix
