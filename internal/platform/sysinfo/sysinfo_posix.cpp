/*
 * Answers host and process queries on Linux through system calls, libc lookups, environment
 * variables and /proc, keeping no state between calls. A failed call mostly comes back as an Error
 * made of its name and the errno text, while NumCPU and the MTU lookup fall back to a number.
 * Interfaces walks one getifaddrs list twice, first for names and flags, then for addresses, and
 * afterwards looks up index and MTU by name. Where a result's size is unknown, the code starts
 * with a guess and doubles it until the result fits.
 */
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/platform/posixutil/posixutil.h"
#include "internal/platform/sysinfo/sysinfo.h"

namespace vek::platform::sysinfo {

namespace {

// The code is a parameter because getpwuid_r returns its error, while the other calls here leave
// it in errno.
Error ErrnoError(std::string_view call, int err) {
  return Error(std::string(call) + ": " + ErrnoText(err));
}

using posixutil::Fd;

// The kernel's bit positions differ from InterfaceFlag's, so each bit is translated by itself: up,
// loopback and running are 0x1, 0x8 and 0x40 in the kernel's word and become 1 | 4 | 32 = 37.
uint32_t FlagsFromIff(unsigned iff) {
  uint32_t flags = 0;
  if (iff & IFF_UP) flags |= kFlagUp;
  if (iff & IFF_BROADCAST) flags |= kFlagBroadcast;
  if (iff & IFF_LOOPBACK) flags |= kFlagLoopback;
  if (iff & IFF_POINTOPOINT) flags |= kFlagPointToPoint;
  if (iff & IFF_MULTICAST) flags |= kFlagMulticast;
  if (iff & IFF_RUNNING) flags |= kFlagRunning;
  return flags;
}

int CountBits(const uint8_t* bytes, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

// The address of an AF_INET or AF_INET6 entry, or false for any other family.
bool AddressOf(const ifaddrs& entry, Address& out) {
  if (entry.ifa_addr == nullptr) return false;
  if (entry.ifa_addr->sa_family == AF_INET) {
    sockaddr_in sin;
    // Copying into a local of the right type avoids reading the generic sockaddr through a pointer
    // to another type.
    std::memcpy(&sin, entry.ifa_addr, sizeof sin);
    out.v6 = false;
    std::memcpy(out.bytes.data(), &sin.sin_addr, 4);
    // Without a netmask prefix_len keeps the caller's value, so the caller passes a fresh Address,
    // whose -1 makes FormatAddress leave out the "/n".
    if (entry.ifa_netmask != nullptr) {
      sockaddr_in mask;
      std::memcpy(&mask, entry.ifa_netmask, sizeof mask);
      out.prefix_len = CountBits(reinterpret_cast<const uint8_t*>(&mask.sin_addr), 4);
    }
    return true;
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, entry.ifa_addr, sizeof sin6);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &sin6.sin6_addr, 16);
    if (entry.ifa_netmask != nullptr) {
      sockaddr_in6 mask;
      std::memcpy(&mask, entry.ifa_netmask, sizeof mask);
      out.prefix_len = CountBits(reinterpret_cast<const uint8_t*>(&mask.sin6_addr), 16);
    }
    return true;
  }
  return false;
}

int64_t InterfaceMTU(int sock, const std::string& name) {
  // ifr_name needs room for a terminating NUL, so a name of IFNAMSIZ characters or more is not
  // asked about. The NUL itself comes from the zeroed req, as memcpy copies only the characters.
  if (sock < 0 || name.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

}  // namespace

std::expected<std::string, Error> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is kept out of the call's reach and stays zero, so buf is terminated even if the
  // name was cut.
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return std::unexpected(ErrnoError("gethostname", errno));
  }
  return std::string(buf);
}

std::expected<Account, Error> CurrentAccount() {
  const uid_t uid = getuid();
  // The limit is only a hint and may be -1, in which case the buffer starts at 1024 bytes.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
  passwd entry{};
  passwd* result = nullptr;
  for (;;) {
    const int rc = getpwuid_r(uid, &entry, buf.data(), buf.size(), &result);
    // Doubling stops once the buffer has reached 1 MiB (ten steps from 1024); a further ERANGE is
    // then returned as an error.
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(ErrnoError("getpwuid_r", rc));
    break;
  }
  // A zero rc with a null result means the lookup worked but the uid has no entry, as can happen
  // in a container run under an arbitrary uid.
  if (result == nullptr) {
    return std::unexpected(Error("getpwuid_r: no passwd entry for uid " + std::to_string(uid)));
  }
  Account account;
  // The strings in entry point into buf, so they must be copied before buf goes away.
  account.username = entry.pw_name;
  account.uid = std::to_string(uid);
  account.gid = std::to_string(entry.pw_gid);
  return account;
}

std::expected<std::vector<Interface>, Error> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(ErrnoError("getifaddrs", errno));
  // Frees the list on every return path; both passes below read names and addresses straight from
  // it.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);

  // glibc lists every link (AF_PACKET) before the addresses, so listing names in order of
  // first appearance keeps the OS's link order and still takes in a name that has no link
  // entry of its own.
  std::vector<Interface> result;
  // Runs parallel to result: has_link[i] tells whether result[i] already took its flags from a
  // link entry, so both must grow together.
  std::vector<bool> has_link;
  auto find = [&](std::string_view name) -> Interface* {
    for (Interface& i : result) {
      if (i.name == name) return &i;
    }
    return nullptr;
  };
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    const bool is_link = e->ifa_addr != nullptr && e->ifa_addr->sa_family == AF_PACKET;
    Interface* iface = find(e->ifa_name);
    if (iface == nullptr) {
      result.push_back(Interface{});
      has_link.push_back(false);
      // push_back may move the elements, so the pointer is taken afresh after it.
      iface = &result.back();
      iface->name = e->ifa_name;
      iface->flags = FlagsFromIff(e->ifa_flags);
    }
    const size_t pos = static_cast<size_t>(iface - result.data());
    // The first link entry's flags replace those taken from an address entry; later ones for the
    // same name change nothing.
    if (is_link && !has_link[pos]) {
      iface->flags = FlagsFromIff(e->ifa_flags);
      has_link[pos] = true;
    }
  }

  // IPv4 addresses first, then IPv6, each in the order getifaddrs gave them.
  for (const int family : {AF_INET, AF_INET6}) {
    for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
      if (e->ifa_name == nullptr || e->ifa_addr == nullptr) continue;
      if (e->ifa_addr->sa_family != family) continue;
      Address addr;
      Interface* iface = find(e->ifa_name);
      if (iface != nullptr && AddressOf(*e, addr)) iface->addresses.push_back(addr);
    }
  }

  // The MTU ioctl only needs some socket as a handle; nothing is sent through it.
  const Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (Interface& iface : result) {
    iface.index = if_nametoindex(iface.name.c_str());
    iface.mtu = InterfaceMTU(sock.get(), iface.name);
  }
  return result;
}

int64_t ProcessID() { return getpid(); }

// Counts the CPUs in the affinity mask, so a process pinned to 2 of 8 gets 2. If the mask can't be
// read, the count of online processors is used, and at least 1 is returned.
int64_t NumCPU() {
  // Start at a size that covers most machines and grow when the kernel's mask is larger.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // Saved at once, because the calls before the check could overwrite errno.
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return count;
    // EINVAL means the set is smaller than the kernel's mask, so the next round tries twice the
    // size.
    if (rc != 0 && err == EINVAL) continue;
    break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

std::expected<std::string, Error> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(ErrnoError("readlink /proc/self/exe", errno));
    // readlink cuts a long path silently and adds no NUL, so a completely filled buffer may hold a
    // cut path: 4096 bytes in a 4096-byte buffer leads to another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::string, Error> WorkingDirectory() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd ends the path with a NUL inside the larger buffer; the padding after it is cut off.
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::unexpected(ErrnoError("getcwd", errno));
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::string, Error> UserCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Testing the first character rejects an unset, empty or relative value alike, and $HOME is used
  // instead.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return std::unexpected(Error("neither $XDG_CACHE_HOME nor $HOME are defined"));
  }
  return std::string(home) + "/.cache";
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what is already filled. An empty span succeeds without a call; after an error,
// out may be partly filled.
MaybeError RandomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom", errno);
    }
    filled += static_cast<size_t>(n);
  }
  return std::nullopt;
}

const char* OSName() { return "linux"; }

}  // namespace vek::platform::sysinfo
