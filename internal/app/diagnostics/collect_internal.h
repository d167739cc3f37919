// Pieces of the collection that the package's own steps and tests share.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "internal/app/diagnostics/collect.h"
#include "internal/platform/sysinfo/sysinfo.h"

namespace vek::diagnostics {

struct collectStep {
  ProgressStep Step;
  std::function<MaybeError(const Context&, Report&)> Run;
};

// Where the inventory comes from: the operating system, or a test's stand-ins.
struct InventorySources {
  std::function<std::expected<std::string, Error>()> hostname;
  std::function<std::expected<platform::sysinfo::Account, Error>()> account;
  std::function<std::expected<std::vector<platform::sysinfo::Interface>, Error>()> interfaces;
  std::function<MaybeError(std::span<uint8_t>)> random;
};
InventorySources osInventorySources();

// The plan, and the collection, from the operating system's inventory; the overloads take
// the inventory's sources.
std::vector<collectStep> collectSteps(const CollectOptions& opts);
std::vector<collectStep> collectSteps(const CollectOptions& opts, const InventorySources& sources);
CollectResult collectWithProgress(const Context& ctx, const CollectOptions& opts,
                                  const ProgressFunc& progress, const InventorySources& sources);
std::string newDiagnosticID();
std::string newDiagnosticID(const InventorySources& sources);

RuntimeInfo collectRuntime();
std::expected<HostInfo, Error> collectHost(const InventorySources& sources);
UserInfo collectUser(const InventorySources& sources);
std::expected<std::vector<NetworkInterface>, Error> collectNetwork(const InventorySources& sources);
std::vector<TargetDefinition> targetDefinitions(const std::vector<std::string>& targets);
std::vector<std::string> formatAddresses(const std::vector<platform::sysinfo::Address>& addrs);

}  // namespace vek::diagnostics
