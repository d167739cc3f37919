// The interface addresses of a report ("192.168.1.20/24", "fe80::1c2d:3e4f:5a6b:7c8d/64",
// "::ffff:10.0.0.1") read back into bytes, for the rules that tell local addresses from real
// ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vek::findings {

struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first 4
};

// The address without its "/prefix" (and an IPv6 "%zone"); an IPv4-mapped IPv6 address reads
// as its IPv4 address. nullopt when the text is no address.
std::optional<IP> ParseAddress(std::string_view text);

bool IsIPv4LinkLocal(const IP& ip);  // 169.254.0.0/16

// Loopback (127.0.0.0/8, ::1) or link-local (169.254.0.0/16, fe80::/10). Text that is no
// address is not local.
bool IsLocal(std::string_view address);

}  // namespace vek::findings
