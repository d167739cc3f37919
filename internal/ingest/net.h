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

// The sender's address. X-Forwarded-For (`forwarded`, every field joined with commas) counts
// only when the peer is a trusted proxy; then the rightmost entry that is not a trusted proxy
// is the sender, since entries to its left are whatever the sender chose to write. A
// malformed entry ends the walk at the last good one.
std::string ClientAddress(std::string_view peer_ip, std::optional<std::string_view> forwarded,
                          const std::vector<Cidr>& trusted);

}  // namespace vek::ingest
