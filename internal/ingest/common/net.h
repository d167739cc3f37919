// Addresses: CIDR ranges of trusted proxies and the sender behind them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vek::ingest {

// An IPv4 or IPv6 address as 16 bytes (IPv4 as ::ffff:a.b.c.d, so a v4 range also matches a
// v4-mapped peer).
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};
std::optional<IPAddress> ParseIP(std::string_view text);
std::string FormatIP(const IPAddress& ip);

struct Cidr {
  IPAddress base;
  int prefix = 0;  // over the 16-byte form
  bool Contains(const IPAddress& ip) const;
};

// "10.0.0.0/8", "::1/128", a bare address (a single host).
std::expected<Cidr, platform::Error> ParseCidr(std::string_view text);
// A comma-separated list; empty text gives none.
std::expected<std::vector<Cidr>, platform::Error> ParseCidrList(std::string_view text);

bool InAny(const std::vector<Cidr>& ranges, const IPAddress& ip);

// What the per-client limits count (uploads per minute, connections, bodies in memory): an
// IPv4 address ("192.0.2.7"), or the IPv6 prefix of `ipv6_prefix` bits that holds the address
// ("2001:db8:1:2::/64"). One IPv6 subscriber is given a whole /64 or more and may use any
// address in it, so counting single addresses would give it millions of allowances.
inline constexpr int kDefaultIPv6Prefix = 64;
inline constexpr int kMinIPv6Prefix = 32;
std::string ClientKey(const IPAddress& ip, int ipv6_prefix);
// The same for an address's text; a text that is not an address is its own key.
std::string ClientKey(std::string_view address, int ipv6_prefix);

// The sender's address. X-Forwarded-For (`forwarded`, every field joined with commas) counts
// only when the peer is a trusted proxy; then the rightmost entry that is not a trusted proxy
// is the sender, since entries to its left are whatever the sender chose to write. A
// malformed entry ends the walk at the last good one.
std::string ClientAddress(std::string_view peer_ip, std::optional<std::string_view> forwarded,
                          const std::vector<Cidr>& trusted);

}  // namespace vek::ingest
