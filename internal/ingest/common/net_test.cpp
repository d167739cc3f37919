/*
 * Checks range matching, the choice of sender behind proxies and the keys clients are counted by,
 * mostly from tables of text. Addresses go in as text and results are compared as text or yes and
 * no, so ParseIP and FormatIP are exercised along the way and have no tests of their own.
 */
#include "internal/ingest/common/net.h"

#include <gtest/gtest.h>

namespace vek::ingest {
namespace {

TEST(Cidr, ParsesAndMatches) {
  struct Case {
    const char* range;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"::1/128", "::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.ip);
    auto range = ParseCidr(c.range);
    ASSERT_TRUE(range.has_value());
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(range->Contains(*ip), c.in);
  }
  // "10.0.0/8" fails because an IPv4 address needs all four parts. The empty text is an error for
  // a single range, though an empty list is fine.
  for (const char* bad :
       {"", "10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x", "example.com/8"}) {
    EXPECT_FALSE(ParseCidr(bad).has_value()) << bad;
  }
  auto list = ParseCidrList(" 10.0.0.0/8, ::1 ");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(ParseCidrList("")->empty());
  EXPECT_FALSE(ParseCidrList("10.0.0.0/8,,").has_value());
}

TEST(ClientAddress, BelievesForwardedForOnlyFromTrustedProxies) {
  const auto trusted = *ParseCidrList("10.0.0.0/8,::1");
  struct Case {
    const char* name;
    const char* peer;
    std::optional<std::string_view> xff;
    const char* want;
  };
  // In the garbage case the bad entry is the rightmost, so the walk ends before any good one and
  // the peer itself is the answer.
  const Case cases[] = {
      {"no header", "10.1.1.1", std::nullopt, "10.1.1.1"},
      {"untrusted peer forges", "203.0.113.5", "198.51.100.7", "203.0.113.5"},
      {"trusted proxy", "10.1.1.1", "198.51.100.7", "198.51.100.7"},
      {"the sender's own entries are ignored", "10.1.1.1", "1.2.3.4, 198.51.100.7", "198.51.100.7"},
      {"a chain of trusted proxies", "10.1.1.1", "198.51.100.7, 10.2.2.2", "198.51.100.7"},
      {"garbage ends the walk", "10.1.1.1", "198.51.100.7, bogus", "10.1.1.1"},
      {"only proxies", "10.1.1.1", "10.3.3.3", "10.3.3.3"},
      {"v6 loopback proxy", "::1", "2001:db8::5", "2001:db8::5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientAddress(c.peer, c.xff, trusted), c.want);
  }
  // With nobody trusted, the header is ignored even from a private address.
  EXPECT_EQ(ClientAddress("10.1.1.1", "198.51.100.7", {}), "10.1.1.1");
}

// IPv4 clients are counted by address, IPv6 ones by the prefix their subscriber holds.
TEST(ClientKey, IPv4ByAddressIPv6ByPrefix) {
  // A /61 keeps 13 bits of the fourth group and clears the low three, so 2 becomes 0 and f becomes
  // 8. The prefix length is part of an IPv6 key, while IPv4 ignores it.
  const struct {
    std::string_view address;
    int prefix;
    std::string key;
  } cases[] = {
      {"192.0.2.7", 64, "192.0.2.7"},
      {"192.0.2.7", 128, "192.0.2.7"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},  // a v4 peer on a dual-stack socket
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::ffff]", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},  // the next /64: another client
      {"2001:db8:1:2ff::1", 56, "2001:db8:1:200::/56"},
      {"2001:db8:1:2ff::1", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2::1", 128, "2001:db8:1:2::1/128"},
      {"2001:db8:1:2::1", 61, "2001:db8:1::/61"},
      {"2001:db8:1:f::1", 61, "2001:db8:1:8::/61"},
      {"not an address", 64, "not an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " /" + std::to_string(c.prefix));
    EXPECT_EQ(ClientKey(c.address, c.prefix), c.key);
  }
}

}  // namespace
}  // namespace vek::ingest
