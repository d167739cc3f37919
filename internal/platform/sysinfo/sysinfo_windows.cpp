// winsock2.h goes before every other Windows header.
// clang-format off
#include <winsock2.h>
// clang-format on

#include <bcrypt.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/platform/sysinfo/sysinfo.h"
#include "internal/platform/winutil/winutil.h"

namespace vek::platform::sysinfo {

namespace {

using winutil::LastError;
using winutil::ToUTF8;

// Owns one kernel handle and closes it when the scope ends, so the early error returns of
// CurrentAccount need no cleanup of their own. Copying is off because two owners would close the
// same handle twice. out() is for a call that fills in the handle and should be used once per
// object, as a second handle would overwrite the first without closing it.
class Handle {
 public:
  Handle() = default;
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// A token information class in a buffer sized as the token asks.
std::expected<std::vector<unsigned char>, Error> TokenInfo(HANDLE token,
                                                           TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  // A first guess that may spare a second call; when it is too small, the failed call reports the
  // size to grow to.
  std::vector<unsigned char> buf(64);
  for (;;) {
    if (GetTokenInformation(token, cls, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
      return buf;
    }
    // Another try makes sense just when the token asks for more room than the buffer has. With a
    // size no larger than the buffer the loop would repeat the same call, so that case ends as an
    // error.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= buf.size()) {
      return std::unexpected(LastError("GetTokenInformation"));
    }
    buf.resize(size);
  }
}

// Gives the SID in its "S-1-..." text form. The system allocates the wide string, so it is
// converted first and then released with LocalFree.
std::expected<std::string, Error> SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    return std::unexpected(LastError("ConvertSidToStringSidW"));
  }
  std::string out = ToUTF8(text);
  LocalFree(text);
  return out;
}

// Looks the SID up and joins the result as domain, backslash, name. Both buffers start at 64
// characters and grow together until the lookup fits.
std::expected<std::string, Error> AccountName(PSID sid) {
  std::wstring name(64, L'\0');
  std::wstring domain(64, L'\0');
  for (;;) {
    // The lengths are both input and output, so they are set afresh from the buffers on every
    // pass.
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD domain_len = static_cast<DWORD>(domain.size());
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name.data(), &name_len, domain.data(), &domain_len, &use)) {
      // On success the lengths leave out the terminating zero.
      name.resize(name_len);
      domain.resize(domain_len);
      return ToUTF8(domain) + "\\" + ToUTF8(name);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return std::unexpected(LastError("LookupAccountSidW"));
    }
    // On failure they are the sizes needed, zero included.
    name.resize(std::max<size_t>(name_len, name.size()));
    // Taking the larger value keeps a buffer that was already big enough from shrinking when just
    // the other one was too small.
    domain.resize(std::max<size_t>(domain_len, domain.size()));
  }
}

// Copies an IPv4 or IPv6 socket address into out and returns true; for a null pointer or another
// family it returns false and leaves out untouched. The prefix length is left to the caller.
bool AddressOf(const SOCKET_ADDRESS& sa, Address& out) {
  if (sa.lpSockaddr == nullptr) return false;
  if (sa.lpSockaddr->sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa.lpSockaddr, sizeof sin);
    out.v6 = false;
    std::memcpy(out.bytes.data(), &sin.sin_addr, 4);
    return true;
  }
  if (sa.lpSockaddr->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa.lpSockaddr, sizeof sin6);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &sin6.sin6_addr, 16);
    return true;
  }
  return false;
}

// Builds the flags from the adapter's state and type, as Windows hands out no such bit set here.
// An Ethernet adapter that is up gets up, broadcast, multicast and running; the same adapter when
// down keeps broadcast and multicast. A type not listed gets no more than the state bits.
uint32_t FlagsOf(const IP_ADAPTER_ADDRESSES& a) {
  uint32_t flags = 0;
  if (a.OperStatus == IfOperStatusUp) flags |= kFlagUp | kFlagRunning;
  switch (a.IfType) {
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_ISO88025_TOKENRING:
    case IF_TYPE_IEEE80211:
    case IF_TYPE_IEEE1394:
      flags |= kFlagBroadcast | kFlagMulticast;
      break;
    case IF_TYPE_PPP:
    case IF_TYPE_TUNNEL:
      flags |= kFlagPointToPoint | kFlagMulticast;
      break;
    case IF_TYPE_SOFTWARE_LOOPBACK:
      flags |= kFlagLoopback | kFlagMulticast;
      break;
    case IF_TYPE_ATM:
      flags |= kFlagBroadcast | kFlagPointToPoint | kFlagMulticast;
      break;
    default:
      break;
  }
  return flags;
}

}  // namespace

std::expected<std::string, Error> Hostname() {
  std::wstring buf(64, L'\0');
  for (;;) {
    // In: the room in the buffer. Out: the length on success, or the size needed on failure; hence
    // it is set again on each pass.
    DWORD size = static_cast<DWORD>(buf.size());
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
      buf.resize(size);
      return ToUTF8(buf);
    }
    // On ERROR_MORE_DATA, size is what is needed, zero included.
    if (GetLastError() != ERROR_MORE_DATA || size <= buf.size()) {
      return std::unexpected(LastError("GetComputerNameExW"));
    }
    buf.resize(size);
  }
}

// Reads the user and primary group from the process token and turns them into text. The first step
// that fails ends the call with its error, so a caller does not get a half-filled account.
std::expected<Account, Error> CurrentAccount() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) {
    return std::unexpected(LastError("OpenProcessToken"));
  }
  auto user = TokenInfo(token.get(), TokenUser);
  if (!user) return std::unexpected(std::move(user.error()));
  auto group = TokenInfo(token.get(), TokenPrimaryGroup);
  if (!group) return std::unexpected(std::move(group.error()));
  // Both SIDs point into the byte buffers held by user and group, so those must stay alive and
  // unchanged until the last lookup below.
  const PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
  const PSID group_sid = reinterpret_cast<const TOKEN_PRIMARY_GROUP*>(group->data())->PrimaryGroup;

  Account account;
  auto name = AccountName(user_sid);
  if (!name) return std::unexpected(std::move(name.error()));
  account.username = std::move(*name);
  auto uid = SidText(user_sid);
  if (!uid) return std::unexpected(std::move(uid.error()));
  account.uid = std::move(*uid);
  auto gid = SidText(group_sid);
  if (!gid) return std::unexpected(std::move(gid.error()));
  account.gid = std::move(*gid);
  return account;
}

std::expected<std::vector<Interface>, Error> Interfaces() {
  constexpr ULONG kFlags =
      GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  // Starting from the overflow code lets the loop condition hold on the first pass.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the sizing call and the next one, hence a few tries.
  for (int attempt = 0; attempt < 5 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<Interface> result;
  // Having no adapters or addresses to report is a valid answer and gives an empty list, not an
  // error.
  if (rc == ERROR_NO_DATA) return result;
  // Also reached when the list still did not fit after five tries; the overflow code is then the
  // error reported.
  if (rc != ERROR_SUCCESS) return std::unexpected(winutil::APIError("GetAdaptersAddresses", rc));

  for (const IP_ADAPTER_ADDRESSES* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
       a != nullptr; a = a->Next) {
    Interface iface;
    if (a->FriendlyName != nullptr) iface.name = ToUTF8(a->FriendlyName);
    // IfIndex is 0 when the adapter has no IPv4 index, and the IPv6 one takes its place.
    iface.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    // All bits set means the adapter reports no limit, which becomes -1; widening to 64 bits keeps
    // every other value positive.
    iface.mtu = a->Mtu == 0xFFFFFFFF ? -1 : static_cast<int64_t>(a->Mtu);
    iface.flags = FlagsOf(*a);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      Address addr;
      // An address of another family is skipped, and the rest of the adapter's addresses are still
      // listed.
      if (!AddressOf(u->Address, addr)) continue;
      addr.prefix_len = u->OnLinkPrefixLength;
      iface.addresses.push_back(addr);
    }
    for (const IP_ADAPTER_ANYCAST_ADDRESS* any = a->FirstAnycastAddress; any != nullptr;
         any = any->Next) {
      Address addr;
      // The anycast entry carries no prefix length, so prefix_len keeps the default from Address.
      if (AddressOf(any->Address, addr)) iface.addresses.push_back(addr);
    }
    result.push_back(std::move(iface));
  }
  return result;
}

int64_t ProcessID() { return GetCurrentProcessId(); }

int64_t NumCPU() {
  // Past one processor group Windows spreads a process over all groups, and the affinity
  // mask speaks for one group only.
  if (GetActiveProcessorGroupCount() <= 1) {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0) {
      // Each set bit is one processor the process may run on: a mask of 0x0F gives 4, even on a
      // machine with 16.
      return std::popcount(static_cast<uint64_t>(process_mask));
    }
  }
  const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // A count of 0 means the call failed; callers still get at least one processor.
  return count > 0 ? count : 1;
}

std::expected<std::string, Error> ExecutablePath() {
  // Starts at 260 characters and doubles, since the call reports truncation but not the size
  // needed.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(LastError("GetModuleFileNameW"));
    // A result that fills the buffer was cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return ToUTF8(buf);
    }
    // Ends the doubling: 260 doubled eight times is 66560, the largest buffer tried before a
    // result that still does not fit becomes an error.
    if (buf.size() >= 64 * 1024) return std::unexpected(LastError("GetModuleFileNameW"));
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::string, Error> WorkingDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return std::unexpected(LastError("GetCurrentDirectoryW"));
    // Too small a buffer gives the size needed, zero included; it may change between calls.
    if (n < buf.size()) {
      buf.resize(n);
      return ToUTF8(buf);
    }
    buf.resize(n);
  }
}

std::expected<std::string, Error> UserCacheDir() {
  std::optional<std::string> dir = winutil::GetEnv("LocalAppData");
  // An unset variable and an empty one are treated alike, so a caller does not build a path from
  // an empty base.
  if (!dir || dir->empty()) return std::unexpected(Error("%LocalAppData% is not defined"));
  return std::move(*dir);
}

MaybeError RandomBytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    // The system call takes a 32-bit length, so large buffers are filled in pieces of at most 1
    // GiB; a 3 GiB buffer takes three calls.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - filled, 1u << 30));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // An NTSTATUS signals failure by being negative. The status is in the return value and not in
    // GetLastError, so the message is built here, with eight hex digits that fit the 16-byte text
    // with room to spare.
    if (status < 0) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(status));
      return Error(std::string("BCryptGenRandom: status ") + text);
    }
    filled += chunk;
  }
  return std::nullopt;
}

const char* OSName() { return "windows"; }

}  // namespace vek::platform::sysinfo
