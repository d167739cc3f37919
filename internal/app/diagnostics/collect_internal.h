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

std::vector<collectStep> collectSteps(const CollectOptions& opts);
std::string newDiagnosticID();

RuntimeInfo collectRuntime();
std::expected<HostInfo, Error> collectHost();
UserInfo collectUser();
std::expected<std::vector<NetworkInterface>, Error> collectNetwork();
std::vector<TargetDefinition> targetDefinitions(const std::vector<std::string>& targets);
std::vector<std::string> formatAddresses(const std::vector<platform::sysinfo::Address>& addrs);

// Where the inventory comes from: the operating system, or a test's stand-ins.
struct InventorySources {
  std::function<std::expected<std::string, Error>()> hostname;
  std::function<std::expected<platform::sysinfo::Account, Error>()> account;
  std::function<std::expected<std::vector<platform::sysinfo::Interface>, Error>()> interfaces;
  std::function<MaybeError(std::span<uint8_t>)> random;
};
InventorySources& inventorySources();

// Replaces the inventory sources for the life of the object.
class ScopedInventorySources {
 public:
  explicit ScopedInventorySources(InventorySources replacement)
      : saved_(std::exchange(inventorySources(), std::move(replacement))) {}
  ~ScopedInventorySources() { inventorySources() = std::move(saved_); }
  ScopedInventorySources(const ScopedInventorySources&) = delete;
  ScopedInventorySources& operator=(const ScopedInventorySources&) = delete;

 private:
  InventorySources saved_;
};

}  // namespace vek::diagnostics
