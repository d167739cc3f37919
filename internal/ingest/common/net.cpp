/*
 * Turns address text into one 16-byte form and answers questions about it: whether a range holds
 * it, which key a client is counted under, and who sent a forwarded request. IPv4 is stored
 * v4-mapped with its prefix lengthened by 96 bits, so a single masked comparison serves both
 * families. The functions share no state, and the text-based ones all go through ParseIP.
 */
#include "internal/ingest/common/net.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/platform/text/utf8.h"

namespace vek::ingest {

using platform::Error;

std::optional<IPAddress> ParseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // 45 characters is the longest textual IPv6 address, one with a dotted IPv4 tail.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string s(text);
  IPAddress ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

std::string FormatIP(const IPAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.v4) {
    inet_ntop(AF_INET, ip.bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf);
  }
  return buf;
}

namespace {

// Byte i of the mask of a prefix of `prefix` bits over the 16-byte form.
uint8_t MaskByte(int prefix, size_t i) {
  const int bits = prefix - static_cast<int>(i) * 8;
  return bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
}

}  // namespace

bool Cidr::Contains(const IPAddress& ip) const {
  for (size_t i = 0; i < 16; ++i) {
    if ((ip.bytes[i] & MaskByte(prefix, i)) != (base.bytes[i] & MaskByte(prefix, i))) {
      return false;
    }
  }
  return true;
}

std::expected<Cidr, Error> ParseCidr(std::string_view text) {
  text = platform::text::TrimSpace(text);
  const size_t slash = text.find('/');
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::unexpected(Error("bad address range " + std::string(text)));
  Cidr c;
  c.base = *ip;
  const int max = ip->v4 ? 32 : 128;
  int prefix = max;
  if (slash != std::string_view::npos) {
    const std::string_view p = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // from_chars stops at the first character it can't use, so the end check is what refuses "8x".
    if (ec != std::errc() || end != p.data() + p.size() || p.empty() || prefix < 0 ||
        prefix > max) {
      return std::unexpected(Error("bad address range " + std::string(text)));
    }
  }
  c.prefix = ip->v4 ? prefix + 96 : prefix;
  return c;
}

std::expected<std::vector<Cidr>, Error> ParseCidrList(std::string_view text) {
  std::vector<Cidr> out;
  // Needed before the loop, which would hand the empty text to ParseCidr and fail.
  if (platform::text::TrimSpace(text).empty()) return out;
  size_t start = 0;
  // With <= a trailing comma still yields one empty entry, which is refused; after a last entry
  // without one, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto c = ParseCidr(text.substr(start, comma - start));
    if (!c) return std::unexpected(c.error());
    out.push_back(*c);
    start = comma + 1;
  }
  return out;
}

bool InAny(const std::vector<Cidr>& ranges, const IPAddress& ip) {
  for (const Cidr& c : ranges) {
    if (c.Contains(ip)) return true;
  }
  return false;
}

std::string ClientKey(const IPAddress& ip, int ipv6_prefix) {
  if (ip.v4) return FormatIP(ip);
  const int prefix = std::clamp(ipv6_prefix, 0, 128);
  IPAddress base;
  for (size_t i = 0; i < 16; ++i) base.bytes[i] = ip.bytes[i] & MaskByte(prefix, i);
  return FormatIP(base) + "/" + std::to_string(prefix);
}

std::string ClientKey(std::string_view address, int ipv6_prefix) {
  const auto ip = ParseIP(address);
  return ip ? ClientKey(*ip, ipv6_prefix) : std::string(address);
}

std::string ClientAddress(std::string_view peer_ip, std::optional<std::string_view> forwarded,
                          const std::vector<Cidr>& trusted) {
  const std::string peer(peer_ip);
  auto peer_addr = ParseIP(peer_ip);
  if (!forwarded || !peer_addr || !InAny(trusted, *peer_addr)) return peer;
  std::string client = peer;
  std::string_view rest = *forwarded;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry =
        platform::text::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto ip = ParseIP(entry);
    if (!ip) break;
    client = FormatIP(*ip);
    if (!InAny(trusted, *ip)) break;
  }
  return client;
}

}  // namespace vek::ingest
