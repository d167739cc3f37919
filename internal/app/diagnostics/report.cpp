/*
 * Turns a Report into JSON text. MarshalReport walks the record once, in a fixed order of members,
 * and hands the values to one Writer; small helpers decide whether an empty value is written or
 * left out. Emptiness has three forms: a member that is missing, a null for an optional list that
 * was never set, and [] for one that was set but has no elements.
 */
#include "internal/app/diagnostics/report.h"

#include "internal/platform/json/writer.h"
#include "internal/platform/text/timefmt.h"

namespace vek::diagnostics {

namespace {

using platform::json::Writer;

// Members marked "omitted when empty" are left out when their value is empty text, 0 or a
// list without elements.
void OptString(Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Member(key, value);
}
// Leaving out 0 means that a reader must take a missing status_code or exit_code as 0; a negative
// code such as -1 is written.
void OptInt(Writer& w, std::string_view key, int64_t value) {
  if (value != 0) w.MemberInt(key, value);
}
void TimeMember(Writer& w, std::string_view key, const Time& t) {
  w.Member(key, platform::text::FormatRFC3339Nano(t));
}
void OptStrings(Writer& w, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
}

void WriteEndpointCheck(Writer& w, const EndpointCheck& c) {
  w.BeginObject();
  w.Member("id", c.ID);
  w.Member("title", c.Title);
  w.Member("target", c.Target);
  w.Member("url", c.URL);
  w.Member("method", c.Method);
  w.Member("status", c.Status.value);
  OptInt(w, "status_code", c.StatusCode);
  OptString(w, "error", c.Error);
  TimeMember(w, "started_at", c.StartedAt);
  TimeMember(w, "finished_at", c.FinishedAt);
  // Nanoseconds, written even when 0: a check of a quarter of a second gives 250000000.
  w.MemberInt("duration", c.Duration.count());
  w.EndObject();
}

void WriteCommand(Writer& w, const CommandResult& c) {
  w.BeginObject();
  w.Member("id", c.ID);
  w.Member("title", c.Title);
  OptString(w, "target", c.Target);
  w.Member("command", c.Command);
  OptStrings(w, "args", c.Args);
  w.Member("status", c.Status.value);
  OptInt(w, "exit_code", c.ExitCode);
  OptString(w, "error", c.Error);
  OptString(w, "stdout", c.Stdout);
  OptString(w, "stderr", c.Stderr);
  TimeMember(w, "started_at", c.StartedAt);
  TimeMember(w, "finished_at", c.FinishedAt);
  w.MemberInt("duration", c.Duration.count());
  w.EndObject();
}

size_t EstimateSize(const Report& r) {
  // Counts the output texts, the part that can grow large, and adds an eighth on top. One command
  // with 131072 bytes of stdout and no stderr gives 4096 + 131072 + 512 = 135680, and 16960 more
  // makes 152640. Endpoint checks and interfaces have no share in it.
  size_t n = 4096;
  if (r.Commands) {
    for (const auto& c : *r.Commands) n += c.Stdout.size() + c.Stderr.size() + 512;
  }
  return n + n / 8;
}

}  // namespace

std::string MarshalReport(const Report& r, bool indent) {
  Writer w(indent);
  w.Reserve(EstimateSize(r));
  w.BeginObject();
  // Taken from the record as it is; kSchemaVersion gets here only if the caller has put it there.
  w.Member("schema_version", r.SchemaVersion);
  w.Member("diagnostic_id", r.DiagnosticID);
  TimeMember(w, "generated_at", r.GeneratedAt);
  OptString(w, "report_endpoint", r.ReportEndpoint);

  w.Key("runtime");
  w.BeginObject();
  w.Member("goos", r.Runtime.GOOS);
  w.Member("goarch", r.Runtime.GOARCH);
  w.Member("go_version", r.Runtime.GoVersion);
  w.MemberInt("num_cpu", r.Runtime.NumCPU);
  w.MemberInt("pid", r.Runtime.PID);
  w.EndObject();

  w.Key("host");
  w.BeginObject();
  OptString(w, "hostname", r.Host.Hostname);
  w.EndObject();

  w.Key("user");
  w.BeginObject();
  OptString(w, "username", r.User.Username);
  OptString(w, "uid", r.User.UID);
  OptString(w, "gid", r.User.GID);
  w.EndObject();

  w.Key("network");
  w.BeginObject();
  w.Key("interfaces");
  if (!r.Network.Interfaces) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& ifc : *r.Network.Interfaces) {
      w.BeginObject();
      w.Member("name", ifc.Name);
      w.MemberInt("index", ifc.Index);
      w.MemberInt("mtu", ifc.MTU);
      w.Member("flags", ifc.Flags);
      OptStrings(w, "addresses", ifc.Addresses);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();

  w.Key("targets");
  if (!r.Targets) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : *r.Targets) {
      w.BeginObject();
      w.Member("host", t.Host);
      w.EndObject();
    }
    w.EndArray();
  }

  // Unlike targets and commands this list is not optional, so the JSON can't tell checks that were
  // never run from a run that had none: the member is absent in both cases.
  if (!r.EndpointChecks.empty()) {
    w.Key("endpoint_checks");
    w.BeginArray();
    for (const auto& c : r.EndpointChecks) WriteEndpointCheck(w, c);
    w.EndArray();
  }

  w.Key("commands");
  if (!r.Commands) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : *r.Commands) WriteCommand(w, c);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace vek::diagnostics
