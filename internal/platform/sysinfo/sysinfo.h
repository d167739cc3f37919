// Facts about the host and this process: names, account, network interfaces, paths,
// random bytes and the build's identity. One interface, implemented per OS.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vek::platform::sysinfo {

// Host name as the OS reports it (Windows: the DNS host name without the domain).
std::expected<std::string, Error> Hostname();

struct Account {
  std::string username;  // Windows: "DOMAIN\user"
  std::string uid;       // Linux: decimal uid; Windows: the user's SID ("S-1-5-...")
  std::string gid;       // Linux: decimal primary gid; Windows: the primary group's SID
};

// The account running this process.
std::expected<Account, Error> CurrentAccount();

struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first 4
  int prefix_len = -1;              // -1: no prefix (anycast)
};

// "192.168.1.20/24", "fe80::1c2d:3e4f:5a6b:7c8d/64", "ff02::1". IPv6 in the RFC 5952 form,
// an IPv4-mapped address as "::ffff:a.b.c.d".
std::string FormatAddress(const Address& a);

enum InterfaceFlag : uint32_t {
  kFlagUp = 1,
  kFlagBroadcast = 2,
  kFlagLoopback = 4,
  kFlagPointToPoint = 8,
  kFlagMulticast = 16,
  kFlagRunning = 32,
};

// "up|broadcast|multicast|running" in bit order; "0" when none is set.
std::string FormatFlags(uint32_t flags);

struct Interface {
  std::string name;  // Windows: the friendly name
  int64_t index = 0;
  int64_t mtu = 0;  // -1 when the OS reports none
  uint32_t flags = 0;
  std::vector<Address> addresses;  // in the OS's order
  bool addresses_failed = false;   // this interface's addresses could not be read
};

// Every interface the OS lists, in its order.
std::expected<std::vector<Interface>, Error> Interfaces();

int64_t ProcessID();
// Logical processors this process may run on.
int64_t NumCPU();
// The running executable's full path as the OS knows it, never argv[0].
std::expected<std::string, Error> ExecutablePath();
std::expected<std::string, Error> WorkingDirectory();
// The per-user cache directory: %LocalAppData% on Windows; $XDG_CACHE_HOME when absolute,
// else $HOME/.cache, on Linux.
std::expected<std::string, Error> UserCacheDir();
// Fills `out` from the OS's cryptographically secure random source.
MaybeError RandomBytes(std::span<uint8_t> out);

// Build identity: "linux" or "windows"; "amd64" or "arm64"; "g++ 12.2.0, C++23".
const char* OSName();
const char* ArchName();
std::string CompilerVersion();

}  // namespace vek::platform::sysinfo
