/*
 * Collects the static part of a report: runtime, host, user, network interfaces and target list.
 * Host, user and network read through a table of source functions passed in by the caller, so
 * other sources can stand in for the system's. A failed hostname or interface listing is returned
 * as an error with context, while an unreadable account just leaves its section empty.
 */
#include "internal/app/diagnostics/collect_internal.h"

namespace vek::diagnostics {

namespace sysinfo = platform::sysinfo;

// The initialisers are positional, so their order must follow the fields of InventorySources.
InventorySources osInventorySources() {
  return {sysinfo::Hostname, sysinfo::CurrentAccount, sysinfo::Interfaces, sysinfo::RandomBytes};
}

RuntimeInfo collectRuntime() {
  RuntimeInfo info;
  info.GOOS = sysinfo::OSName();
  info.GOARCH = sysinfo::ArchName();
  info.GoVersion = sysinfo::CompilerVersion();
  info.NumCPU = sysinfo::NumCPU();
  info.PID = sysinfo::ProcessID();
  return info;
}

std::expected<HostInfo, Error> collectHost(const InventorySources& sources) {
  auto name = sources.hostname();
  if (!name) return std::unexpected(Error::Wrap("collect host info", std::move(name.error())));
  return HostInfo{std::move(*name)};
}

// An account that cannot be read is no error: the result is an empty UserInfo, and the caller is
// not told why.
UserInfo collectUser(const InventorySources& sources) {
  auto account = sources.account();
  if (!account) return {};
  return {std::move(account->username), std::move(account->uid), std::move(account->gid)};
}

std::vector<std::string> formatAddresses(const std::vector<sysinfo::Address>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(sysinfo::FormatAddress(a));
  return out;
}

std::expected<std::vector<NetworkInterface>, Error> collectNetwork(
    const InventorySources& sources) {
  auto listed = sources.interfaces();
  if (!listed) {
    return std::unexpected(Error::Wrap("collect network info", std::move(listed.error())));
  }
  std::vector<NetworkInterface> out;
  out.reserve(listed->size());
  for (const auto& ifc : *listed) {
    NetworkInterface ni;
    ni.Name = ifc.name;
    ni.Index = ifc.index;
    ni.MTU = ifc.mtu;
    ni.Flags = sysinfo::FormatFlags(ifc.flags);
    // An interface whose addresses could not be read is listed without them.
    if (!ifc.addresses_failed) ni.Addresses = formatAddresses(ifc.addresses);
    out.push_back(std::move(ni));
  }
  return out;
}

// Gives one definition per target in the same order; duplicates and empty strings are kept.
std::vector<TargetDefinition> targetDefinitions(const std::vector<std::string>& targets) {
  std::vector<TargetDefinition> out;
  out.reserve(targets.size());
  for (const auto& t : targets) out.push_back({t});
  return out;
}

}  // namespace vek::diagnostics
