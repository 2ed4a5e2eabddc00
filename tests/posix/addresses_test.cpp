/*
 * Checks how posix::resolve turns a host and a port into socket addresses, and how those print and
 * classify themselves. Tables of literals cover family, text and loopback; further tests cover
 * localhost, the empty passive host, and hosts that raise ResolveError with a message naming them.
 * The last test covers bracketed, which works on the host text alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "posix/Addresses.hpp"

namespace {

// Literals only: nothing here is looked up by a name server.
TEST(Addresses, ResolvesLiteralsToTheirFamilyAndKnowsLoopback) {
  struct Row {
    const char* host;
    int family;
    const char* text;
    bool loopback;
  };
  const Row rows[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1:80", true},
      {"127.3.2.1", AF_INET, "127.3.2.1:80", true},
      {"::1", AF_INET6, "[::1]:80", true},
      {"[::1]", AF_INET6, "[::1]:80", true},
      {"::ffff:127.0.0.1", AF_INET6, "[::ffff:127.0.0.1]:80", true},
      {"0.0.0.0", AF_INET, "0.0.0.0:80", false},
      {"::", AF_INET6, "[::]:80", false},
      {"192.0.2.7", AF_INET, "192.0.2.7:80", false},
      {"2001:db8::7", AF_INET6, "[2001:db8::7]:80", false},
  };
  for (const Row& row : rows) {
    const std::vector<posix::SocketAddress> found = posix::resolve(row.host, 80);
    // An assertion that stops the test, since found[0] is read next.
    ASSERT_EQ(found.size(), 1u) << row.host;
    EXPECT_EQ(found[0].family(), row.family) << row.host;
    EXPECT_EQ(found[0].text(), row.text) << row.host;
    EXPECT_EQ(found[0].loopback(), row.loopback) << row.host;
  }
}

TEST(Addresses, ResolvesLocalhostFromTheHostsFile) {
  const std::vector<posix::SocketAddress> found = posix::resolve("localhost", 8080);
  // localhost may have an IPv4 and an IPv6 entry, so the count is left open, but an empty result
  // would let the loop pass unchecked.
  ASSERT_FALSE(found.empty());
  for (const posix::SocketAddress& address : found) {
    EXPECT_TRUE(address.loopback()) << address.text();
    EXPECT_EQ(address.port(), 8080);
  }
}

TEST(Addresses, AnEmptyPassiveHostIsEveryInterface) {
  for (const posix::SocketAddress& address : posix::resolve("", 80, true)) {
    EXPECT_TRUE(address.host() == "0.0.0.0" || address.host() == "::") << address.text();
  }
}

// A label longer than 63 bytes is refused by the resolver library before any
// query, and a text that can only be a literal is never looked up.
TEST(Addresses, RefusesWhatDoesNotResolveNamingItAndTheReason) {
  const std::string tooLong = std::string(64, 'a') + ".example";
  struct Row {
    std::string host;
    std::string says;
  };
  const Row rows[] = {
      {tooLong, "cannot resolve " + tooLong + ": Name or service not known"},
      {"127.0.0.256", "cannot resolve 127.0.0.256: not an IPv4 or IPv6 address"},
      {"1.2.3.4.5", "cannot resolve 1.2.3.4.5: not an IPv4 or IPv6 address"},
      {"::1::2", "cannot resolve ::1::2: not an IPv4 or IPv6 address"},
      {"[::1", "cannot resolve [::1: not an IPv4 or IPv6 address"},
  };
  for (const Row& row : rows) {
    try {
      posix::resolve(row.host, 80);
      // Reached only when resolve did not throw.
      ADD_FAILURE() << row.host << " resolved";
    } catch (const posix::ResolveError& error) {
      EXPECT_EQ(error.what(), row.says);
    }
  }
}

TEST(Addresses, BracketsOnlyIPv6Hosts) {
  // An already bracketed host is returned unchanged, so applying bracketed twice does no harm.
  EXPECT_EQ(posix::bracketed("::1"), "[::1]");
  EXPECT_EQ(posix::bracketed("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(posix::bracketed("localhost"), "localhost");
  EXPECT_EQ(posix::bracketed("[::1]"), "[::1]");
}

}  // namespace
