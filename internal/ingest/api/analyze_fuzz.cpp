// libFuzzer harness for the findings of a report. The first byte picks the mode:
//  - even: the rest is a file given to `vek-ingest analyze`. Reading never crashes; a report
//    that reads gets findings in catalogue order, each id once and with evidence, both written
//    forms of them are well formed, and the look-up's findings say the same.
//  - odd: the rest builds a report's records from the texts the agent really writes. The
//    findings of the records equal the findings of their JSON form read back, so the analysis
//    sees exactly what a stored report holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/diagnostics/report.h"
#include "internal/app/findings/findings.h"
#include "internal/ingest/api/analyze.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/utf8.h"

namespace {

using vek::diagnostics::Report;
using vek::findings::Finding;
namespace findings = vek::findings;
namespace text = vek::platform::text;

void Check(bool ok) {
  if (!ok) std::abort();
}

size_t CatalogueIndex(std::string_view id) {
  const auto rules = findings::Catalogue();
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].id == id) return i;
  }
  std::abort();
}

std::string JSONOf(const std::vector<Finding>& found) {
  vek::platform::json::Writer w;
  findings::WriteFindings(w, found);
  return w.Take();
}

std::vector<Finding> CheckFindings(const Report& report) {
  const std::vector<Finding> found = findings::Analyze(report);
  size_t last = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    const size_t at = CatalogueIndex(found[i].id);
    // Catalogue order is severity order, so a rising index means both orders hold and no id
    // comes twice.
    Check(i == 0 || at > last);
    last = at;
    Check(found[i].severity == findings::Catalogue()[at].severity);
    Check(!found[i].evidence.empty());
  }

  const std::string json = JSONOf(found);
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  Check(doc.is_array() && doc.size() == found.size());

  const std::string listing = findings::FormatFindings(found);
  Check(text::ValidUTF8(listing));
  Check(std::ranges::none_of(listing, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n') || b == 0x7f;
  }));
  return found;
}

void CheckFile(std::string_view file) {
  const auto report = vek::ingest::ReadReport(file);
  const std::string stored = vek::ingest::FindingsJSONOf(file);
  if (!report) {
    Check(!report.error().Message().empty());
    return;
  }
  Check(stored == JSONOf(CheckFindings(*report)));
}

// Texts of the agent's reports, so that the rules meet what they look for and its near misses.
constexpr std::string_view kTexts[] = {
    "",
    "ok",
    "error",
    "timeout",
    "not_found",
    "up",
    "up|broadcast|multicast|running",
    "up|loopback|running",
    "broadcast|upper",
    "0",
    "127.0.0.1/8",
    "::1/128",
    "169.254.7.8/16",
    "fe80::1/64",
    "10.0.0.5/24",
    "2001:db8::5/64",
    "::ffff:169.254.1.1",
    "1::2::3",
    "app.vekcrm.example",
    "api.vekcrm.example",
    "windows-ping-app.vekcrm.example",
    "windows-ping-",
    "HTTPS-запрос не выполнен: Get \"https://app.vekcrm.example/\": ",
    "не удалось подготовить HTTPS-запрос: ",
    "proxyconnect tcp: ",
    "proxyconnect: the proxy answered 407 Proxy Authentication Required",
    "lookup app.vekcrm.example: no such host",
    "x509: certificate signed by unknown authority",
    "x509: certificate is valid for other.example, not app.vekcrm.example",
    "x509: certificate is not valid for app.vekcrm.example",
    "x509: certificate has expired or is not yet valid",
    "dial tcp 127.0.0.1:443: connect: connection refused",
    "stopped after 10 redirects",
    "команда не найдена: tracert.exe",
    "\x1b[2J\r\n\xc2\x9b",
};

std::string Text(FuzzedDataProvider& in) {
  std::string out;
  const auto parts = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < parts; ++i) {
    if (in.ConsumeBool()) {
      out += kTexts[in.ConsumeIntegralInRange<size_t>(0, std::size(kTexts) - 1)];
    } else {
      std::string s = in.ConsumeRandomLengthString(16);
      // The JSON form holds valid UTF-8 only; the writer would replace the rest.
      if (text::ValidUTF8(s)) out += s;
    }
  }
  return out;
}

int64_t Number(FuzzedDataProvider& in) {
  constexpr int64_t kEdges[] = {0,   1,    200,  404, 407,           499,          500,
                                503, 1399, 1400, -1,  3'000'000'000, 3'000'000'001};
  if (in.ConsumeBool()) return kEdges[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)];
  return in.ConsumeIntegral<int64_t>();
}

Report MakeReport(FuzzedDataProvider& in) {
  Report r;
  r.SchemaVersion = vek::diagnostics::kSchemaVersion;
  r.DiagnosticID = "VEK-" + Text(in);
  if (in.ConsumeBool()) {
    std::vector<vek::diagnostics::NetworkInterface> list(in.ConsumeIntegralInRange<size_t>(0, 4));
    for (auto& ifc : list) {
      ifc.Name = Text(in);
      ifc.MTU = Number(in);
      ifc.Flags = Text(in);
      ifc.Addresses.resize(in.ConsumeIntegralInRange<size_t>(0, 3));
      for (auto& a : ifc.Addresses) a = Text(in);
    }
    r.Network.Interfaces = std::move(list);
  }
  r.EndpointChecks.resize(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (auto& c : r.EndpointChecks) {
    c.ID = Text(in);
    c.Target = Text(in);
    c.URL = Text(in);
    c.Status.value = Text(in);
    c.StatusCode = Number(in);
    c.Error = Text(in);
    c.Duration = vek::platform::Duration(Number(in));
  }
  if (in.ConsumeBool()) {
    std::vector<vek::diagnostics::CommandResult> list(in.ConsumeIntegralInRange<size_t>(0, 4));
    for (auto& c : list) {
      c.ID = Text(in);
      c.Command = Text(in);
      c.Status.value = Text(in);
      c.Error = Text(in);
    }
    r.Commands = std::move(list);
  }
  return r;
}

bool SameFindings(const std::vector<Finding>& a, const std::vector<Finding>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].evidence != b[i].evidence) return false;
  }
  return true;
}

void CheckRecords(FuzzedDataProvider& in) {
  const Report report = MakeReport(in);
  const std::vector<Finding> direct = CheckFindings(report);
  for (bool indent : {false, true}) {
    const auto back = vek::ingest::ReadReport(vek::diagnostics::MarshalReport(report, indent));
    Check(back.has_value());
    Check(SameFindings(findings::Analyze(*back), direct));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    CheckFile(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  CheckRecords(in);
  return 0;
}
