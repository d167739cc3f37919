/*
 * Parses the text into a json tree and copies it member by member into a Report through one
 * Reader. The Reader keeps the first mistake; later calls may still run, but they cannot replace
 * it, and ParseReport looks at it once at the end and then drops the half-filled Report. Each call
 * is given the path of the enclosing object, from which the message names the member. Absent and
 * null members are treated alike, as no value given.
 */
#include "internal/ingest/api/report_reader.h"

#include <nlohmann/json.hpp>
#include <string>

#include "internal/platform/text/timefmt.h"

namespace vek::ingest {

using diagnostics::Report;
using nlohmann::json;
using platform::Error;

namespace {

// Decoding stops at the first mistake; the path of the member it was found in goes with it.
class Reader {
 public:
  // Empty as long as no mistake was met. Objects looks at it between elements, and ParseReport
  // after the last member.
  std::optional<Error> error;

  // Callers do not check for an error after each member, so the first one has to be kept here; a
  // later one would hide where the trouble began.
  void Fail(const std::string& path, const std::string& what) {
    if (!error) error = Error(path + ": " + what);
  }

  // The member `key` of `obj`, or nullptr when absent or null.
  static const json* Member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    // Points into obj, so it is good only while the parsed document lives unchanged.
    return &*it;
  }

  // Writes to out only when the member is a string. Time relies on this to see an empty text in
  // the other cases.
  void String(const json& obj, const char* key, const std::string& path, std::string& out) {
    const json* v = Member(obj, key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(Join(path, key), "want a string, have " + Type(*v));
    out = v->get<std::string>();
  }

  void Int(const json& obj, const char* key, const std::string& path, int64_t& out) {
    const json* v = Member(obj, key);
    if (v == nullptr) return;
    // nlohmann counts unsigned values as integers too, and get<int64_t> would wrap those above
    // INT64_MAX: 18446744073709551615 would come out as -1. Numbers written with a fraction or an
    // exponent, such as 1.5 or 1e3, are stored as floating point and refused.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      return Fail(Join(path, key), "want a 64-bit integer, have " + Type(*v) + " " + v->dump());
    }
    out = v->get<int64_t>();
  }

  void Time(const json& obj, const char* key, const std::string& path, platform::Time& out) {
    std::string text;
    String(obj, key, path, text);
    // Empty stands for an absent or null member, an empty string, or a wrong type that String has
    // already recorded. In each case out keeps its value.
    if (text.empty()) return;
    auto t = platform::text::ParseRFC3339(text);
    if (!t) return Fail(Join(path, key), t.error().Message());
    out = *t;
  }

  // Reads a plain integer, so a text such as "1s" is an error. Unlike the other readers this one
  // writes out in every case: without a usable member ns stays 0 and out becomes zero.
  void Duration(const json& obj, const char* key, const std::string& path,
                platform::Duration& out) {
    int64_t ns = 0;
    Int(obj, key, path, ns);
    out = platform::Duration(ns);
  }

  void Strings(const json& obj, const char* key, const std::string& path,
               std::vector<std::string>& out) {
    const json* v = Member(obj, key);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(Join(path, key), "want an array, have " + Type(*v));
    // Elements are appended, so out should come in empty. A null element is an error, although a
    // null member is not: ["a",null] fails at index 1.
    for (size_t i = 0; i < v->size(); ++i) {
      const json& e = (*v)[i];
      if (!e.is_string()) {
        return Fail(Join(path, key) + "[" + std::to_string(i) + "]",
                    "want a string, have " + Type(e));
      }
      out.push_back(e.get<std::string>());
    }
  }

  // Calls each(element, element_path) for every element of an array member; false when the
  // member is absent or null.
  template <typename Each>
  bool Objects(const json& obj, const char* key, const std::string& path, Each each) {
    const json* v = Member(obj, key);
    if (v == nullptr) return false;
    if (!v->is_array()) {
      Fail(Join(path, key), "want an array, have " + Type(*v));
      return false;
    }
    // The callback records its mistakes in the same error, so a bad member in one element also
    // keeps the later elements from being read.
    for (size_t i = 0; i < v->size() && !error; ++i) {
      const std::string at = Join(path, key) + "[" + std::to_string(i) + "]";
      if (!(*v)[i].is_object()) {
        Fail(at, "want an object, have " + Type((*v)[i]));
        break;
      }
      each((*v)[i], at);
    }
    // True for an empty array as well, and that is how the caller tells [] from a missing list. It
    // is also true when an element failed; the recorded error decides then.
    return true;
  }

  // The object member `key`, or an empty object when absent or null.
  const json& Object(const json& obj, const char* key, const std::string& path) {
    // Returned by reference, so it has to outlive the call, hence static. A member of the wrong
    // type yields it too: reads from it find nothing and add no further mistakes.
    static const json kEmpty = json::object();
    const json* v = Member(obj, key);
    if (v == nullptr) return kEmpty;
    if (!v->is_object()) {
      Fail(Join(path, key), "want an object, have " + Type(*v));
      return kEmpty;
    }
    return *v;
  }

 private:
  // A top-level member has an empty path and gets no leading dot: "" and "runtime" give "runtime",
  // while "commands[2]" and "exit_code" give "commands[2].exit_code".
  static std::string Join(const std::string& path, const char* key) {
    return path.empty() ? std::string(key) : path + "." + key;
  }
  static std::string Type(const json& v) {
    return v.is_number_float() ? std::string("number") : std::string(v.type_name());
  }
};

}  // namespace

std::expected<Report, Error> ParseReport(std::string_view text) {
  json doc;
  try {
    // parse reports bad syntax by throwing; the catch below turns that into the returned error, so
    // callers need not handle parser exceptions.
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(Error(std::string("parse report: ") + e.what()));
  }
  if (!doc.is_object()) return std::unexpected(Error("parse report: not a JSON object"));

  Reader rd;
  Report r;
  rd.String(doc, "schema_version", "", r.SchemaVersion);
  rd.String(doc, "diagnostic_id", "", r.DiagnosticID);
  rd.Time(doc, "generated_at", "", r.GeneratedAt);
  rd.String(doc, "report_endpoint", "", r.ReportEndpoint);

  // Refers into doc or to the shared empty object, without a copy. If runtime is missing, the
  // reads below find nothing and the fields keep their defaults.
  const json& runtime = rd.Object(doc, "runtime", "");
  rd.String(runtime, "goos", "runtime", r.Runtime.GOOS);
  rd.String(runtime, "goarch", "runtime", r.Runtime.GOARCH);
  rd.String(runtime, "go_version", "runtime", r.Runtime.GoVersion);
  rd.Int(runtime, "num_cpu", "runtime", r.Runtime.NumCPU);
  rd.Int(runtime, "pid", "runtime", r.Runtime.PID);

  rd.String(rd.Object(doc, "host", ""), "hostname", "host", r.Host.Hostname);

  const json& user = rd.Object(doc, "user", "");
  rd.String(user, "username", "user", r.User.Username);
  rd.String(user, "uid", "user", r.User.UID);
  rd.String(user, "gid", "user", r.User.GID);

  // Gathered in a local list and moved over only when the array was there. Assigning straight away
  // would set the optional member even for an absent list, and the report would no longer marshal
  // to the text it came from. Targets and commands follow the same pattern.
  std::vector<diagnostics::NetworkInterface> interfaces;
  if (rd.Objects(rd.Object(doc, "network", ""), "interfaces", "network",
                 [&](const json& o, const std::string& at) {
                   diagnostics::NetworkInterface ifc;
                   rd.String(o, "name", at, ifc.Name);
                   rd.Int(o, "index", at, ifc.Index);
                   rd.Int(o, "mtu", at, ifc.MTU);
                   rd.String(o, "flags", at, ifc.Flags);
                   rd.Strings(o, "addresses", at, ifc.Addresses);
                   interfaces.push_back(std::move(ifc));
                 })) {
    r.Network.Interfaces = std::move(interfaces);
  }

  std::vector<diagnostics::TargetDefinition> targets;
  if (rd.Objects(doc, "targets", "", [&](const json& o, const std::string& at) {
        diagnostics::TargetDefinition t;
        rd.String(o, "host", at, t.Host);
        targets.push_back(std::move(t));
      })) {
    r.Targets = std::move(targets);
  }

  // EndpointChecks is a plain list, not an optional one, so the result of Objects is not needed:
  // an absent and an empty array both leave it empty.
  rd.Objects(doc, "endpoint_checks", "", [&](const json& o, const std::string& at) {
    diagnostics::EndpointCheck c;
    rd.String(o, "id", at, c.ID);
    rd.String(o, "title", at, c.Title);
    rd.String(o, "target", at, c.Target);
    rd.String(o, "url", at, c.URL);
    rd.String(o, "method", at, c.Method);
    // The status text is taken over as it stands, without comparing it with the known statuses, so
    // one this code has never heard of is kept.
    rd.String(o, "status", at, c.Status.value);
    rd.Int(o, "status_code", at, c.StatusCode);
    rd.String(o, "error", at, c.Error);
    rd.Time(o, "started_at", at, c.StartedAt);
    rd.Time(o, "finished_at", at, c.FinishedAt);
    rd.Duration(o, "duration", at, c.Duration);
    r.EndpointChecks.push_back(std::move(c));
  });

  std::vector<diagnostics::CommandResult> commands;
  if (rd.Objects(doc, "commands", "", [&](const json& o, const std::string& at) {
        diagnostics::CommandResult c;
        rd.String(o, "id", at, c.ID);
        rd.String(o, "title", at, c.Title);
        rd.String(o, "target", at, c.Target);
        rd.String(o, "command", at, c.Command);
        rd.Strings(o, "args", at, c.Args);
        rd.String(o, "status", at, c.Status.value);
        rd.Int(o, "exit_code", at, c.ExitCode);
        rd.String(o, "error", at, c.Error);
        rd.String(o, "stdout", at, c.Stdout);
        rd.String(o, "stderr", at, c.Stderr);
        rd.Time(o, "started_at", at, c.StartedAt);
        rd.Time(o, "finished_at", at, c.FinishedAt);
        rd.Duration(o, "duration", at, c.Duration);
        commands.push_back(std::move(c));
      })) {
    r.Commands = std::move(commands);
  }

  // A mistake in any member ends up here, and the whole report is refused. The wrapping puts
  // "parse report" before the member's path.
  if (rd.error) return std::unexpected(Error::Wrap("parse report", std::move(*rd.error)));
  return r;
}

}  // namespace vek::ingest
