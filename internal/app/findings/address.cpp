/*
 * Reads address text into an IP record and tells loopback and link-local addresses from the rest.
 * ParseAddress cuts off the suffixes, picks a parser by the presence of a colon and folds mapped
 * addresses into IPv4, so the checks behind it see one form per address. The parsers write into
 * the record as they go, and after a failed parse ParseAddress drops that record.
 */
#include "internal/app/findings/address.h"

#include <algorithm>

namespace vek::findings {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four parts of one to three digits, each at most 255.
bool ParseIPv4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    // Up to four digits are taken so that a fourth is seen and refused below, which also bounds
    // value at 9999. Leading zeros are plain decimal: "010" is 10.
    unsigned value = 0;
    while (n < s.size() && n < 4 && IsDigit(s[n])) value = value * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || value > 255) return false;
    out[part] = static_cast<uint8_t>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Groups of one to four hex digits, at most one "::" standing for one or more zero groups,
// and an optional dotted IPv4 tail in place of the last two groups.
bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>& out) {
  out = {};
  int ellipsis = -1;
  size_t n = 0;
  // A leading "::" is taken here because the loop would see an empty group and refuse it.
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    const size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (n > 12 || !ParseIPv4(group, out.data() + n)) return false;
      n += 4;
      break;
    }
    // n counts the bytes written; above 14 there is no room for another group of two.
    if (group.empty() || group.size() > 4 || n > 14) return false;
    unsigned value = 0;
    for (char c : group) {
      const int digit = HexValue(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out[n++] = static_cast<uint8_t>(value >> 8);
    out[n++] = static_cast<uint8_t>(value & 0xff);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.starts_with(":")) {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(n);
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a trailing single colon
    }
  }
  if (ellipsis < 0) return n == 16;
  if (n == 16) return false;
  // Move the groups after "::" to the end; the gap stays zero.
  const size_t tail = n - static_cast<size_t>(ellipsis);
  // For "fe80::1", ellipsis is 2 and n is 4: bytes 2 and 3 (00 01) move to 14 and 15, then bytes 2
  // to 13 are cleared. The ranges may overlap, hence the copy from the back.
  std::copy_backward(out.begin() + ellipsis, out.begin() + n, out.end());
  std::fill(out.begin() + ellipsis, out.end() - static_cast<std::ptrdiff_t>(tail), 0);
  return true;
}

}  // namespace

std::optional<IP> ParseAddress(std::string_view text) {
  text = text.substr(0, text.find('/'));
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    ip.v4 = true;
    if (!ParseIPv4(text, ip.bytes.data())) return std::nullopt;
    return ip;
  }
  text = text.substr(0, text.find('%'));
  if (!ParseIPv6(text, ip.bytes)) return std::nullopt;
  constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), ip.bytes.begin())) {
    ip.v4 = true;
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
  }
  return ip;
}

bool IsIPv4LinkLocal(const IP& ip) { return ip.v4 && ip.bytes[0] == 169 && ip.bytes[1] == 254; }

bool IsLocal(std::string_view address) {
  const std::optional<IP> ip = ParseAddress(address);
  if (!ip) return false;
  if (ip->v4) return ip->bytes[0] == 127 || IsIPv4LinkLocal(*ip);
  constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  return ip->bytes == kLoopback || (ip->bytes[0] == 0xfe && (ip->bytes[1] & 0xc0) == 0x80);
}

}  // namespace vek::findings
