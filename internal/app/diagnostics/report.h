// The diagnostics report: every record of a run and its one JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/clock/clock.h"

namespace vek::diagnostics {

using platform::Duration;
using platform::Time;

inline constexpr char kSchemaVersion[] = "diagnostics.report.v1";

// Outcome of an HTTPS endpoint check: "ok", "timeout" or "error".
struct EndpointStatus {
  std::string value;
  friend bool operator==(const EndpointStatus&, const EndpointStatus&) = default;
};
inline const EndpointStatus kEndpointOK{"ok"};
inline const EndpointStatus kEndpointTimeout{"timeout"};
inline const EndpointStatus kEndpointError{"error"};

// Outcome of a command probe: "ok", "timeout", "not_found" or "error".
struct CommandStatus {
  std::string value;
  friend bool operator==(const CommandStatus&, const CommandStatus&) = default;
};
inline const CommandStatus kCommandOK{"ok"};
inline const CommandStatus kCommandTimeout{"timeout"};
inline const CommandStatus kCommandNotFound{"not_found"};
inline const CommandStatus kCommandError{"error"};

struct RuntimeInfo {
  std::string GOOS;
  std::string GOARCH;
  std::string GoVersion;
  int64_t NumCPU = 0;
  int64_t PID = 0;
};

struct HostInfo {
  std::string Hostname;
};

struct UserInfo {
  std::string Username;
  std::string UID;
  std::string GID;
};

struct NetworkInterface {
  std::string Name;
  int64_t Index = 0;
  int64_t MTU = 0;
  std::string Flags;
  std::vector<std::string> Addresses;
};

struct NetworkInfo {
  // Absent until the network step runs, then present even when empty.
  std::optional<std::vector<NetworkInterface>> Interfaces;
};

struct TargetDefinition {
  std::string Host;
};

struct EndpointCheck {
  std::string ID;
  std::string Title;
  std::string Target;
  std::string URL;
  std::string Method = "GET";
  EndpointStatus Status = kEndpointOK;
  int64_t StatusCode = 0;
  std::string Error;
  Time StartedAt;
  Time FinishedAt;
  platform::Duration Duration{0};
};

struct CommandResult {
  std::string ID;
  std::string Title;
  std::string Target;
  std::string Command;
  std::vector<std::string> Args;
  CommandStatus Status = kCommandOK;
  int64_t ExitCode = 0;
  std::string Error;
  std::string Stdout;
  std::string Stderr;
  Time StartedAt;
  Time FinishedAt;
  platform::Duration Duration{0};
};

struct Report {
  std::string SchemaVersion;
  std::string DiagnosticID;
  Time GeneratedAt;
  std::string ReportEndpoint;
  RuntimeInfo Runtime;
  HostInfo Host;
  UserInfo User;
  NetworkInfo Network;
  // Absent until the targets step runs, then present even when empty.
  std::optional<std::vector<TargetDefinition>> Targets;
  std::vector<EndpointCheck> EndpointChecks;
  // Absent until the first command probe appends its result.
  std::optional<std::vector<CommandResult>> Commands;
};

// The report's JSON form: compact (no white space) or indented by two spaces per level. No
// trailing line feed.
std::string MarshalReport(const Report& report, bool indent);

}  // namespace vek::diagnostics
