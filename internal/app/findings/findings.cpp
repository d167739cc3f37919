#include "internal/app/findings/findings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "internal/app/findings/address.h"
#include "internal/platform/text/timefmt.h"

namespace vek::findings {

namespace {

using diagnostics::CommandResult;
using diagnostics::EndpointCheck;
using diagnostics::NetworkInterface;
using diagnostics::Report;

constexpr std::string_view kPrepareFailed = "не удалось подготовить HTTPS-запрос";
constexpr std::string_view kPingPrefix = "windows-ping-";
constexpr platform::Duration kSlowHTTPS = 3 * platform::kSecond;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool HasFlag(std::string_view flags, std::string_view name) {
  while (true) {
    const size_t bar = flags.find('|');
    if (flags.substr(0, bar) == name) return true;
    if (bar == std::string_view::npos) return false;
    flags.remove_prefix(bar + 1);
  }
}

bool IsConnected(const NetworkInterface& ifc) {
  return HasFlag(ifc.Flags, "up") &&
         std::ranges::any_of(ifc.Addresses, [](const std::string& a) { return !IsLocal(a); });
}

// --- The agent's error texts, the same on both builds. --------------------------------------

bool IsProxyError(std::string_view error) { return Contains(error, "proxyconnect"); }
// The proxy wants credentials.
bool IsProxyRefusal(std::string_view error) {
  return IsProxyError(error) && Contains(error, "407");
}

bool ProxyUnreachable(const EndpointCheck& c) {
  return IsProxyError(c.Error) && !IsProxyRefusal(c.Error);
}
bool DNSFailure(const EndpointCheck& c) {
  return Contains(c.Error, "no such host") && !IsProxyError(c.Error);
}
bool TLSInterception(const EndpointCheck& c) {
  return Contains(c.Error, "certificate signed by unknown authority");
}
bool CertificateMismatch(const EndpointCheck& c) {
  return Contains(c.Error, "x509: certificate is valid for") ||
         Contains(c.Error, "x509: certificate is not valid for");
}
// The Windows build's "has expired or is not yet valid" contains the first text.
bool CertificateExpired(const EndpointCheck& c) {
  return Contains(c.Error, "certificate has expired") ||
         Contains(c.Error, "certificate is not yet valid");
}
bool HTTPSTimeout(const EndpointCheck& c) { return c.Status == diagnostics::kEndpointTimeout; }
bool ConnectionRefused(const EndpointCheck& c) {
  return Contains(c.Error, "connection refused") && !IsProxyError(c.Error);
}
bool RedirectLoop(const EndpointCheck& c) {
  return Contains(c.Error, "stopped after 10 redirects");
}
bool ProxyAuthRequired(const EndpointCheck& c) {
  return (c.Status == diagnostics::kEndpointOK && c.StatusCode == 407) || IsProxyRefusal(c.Error);
}
bool InvalidTarget(const EndpointCheck& c) { return c.Error.starts_with(kPrepareFailed); }

// The failures that have a rule of their own; whatever else fails is `https-failed`.
constexpr std::array kNamedFailures = {ProxyUnreachable,    DNSFailure,         TLSInterception,
                                       CertificateMismatch, CertificateExpired, HTTPSTimeout,
                                       ConnectionRefused,   RedirectLoop,       ProxyAuthRequired};

bool HTTPSFailed(const EndpointCheck& c) {
  return c.Status == diagnostics::kEndpointError && !InvalidTarget(c) &&
         std::ranges::none_of(kNamedFailures, [&](auto named) { return named(c); });
}
bool ServerError(const EndpointCheck& c) {
  return c.Status == diagnostics::kEndpointOK && c.StatusCode >= 500;
}
bool SlowHTTPS(const EndpointCheck& c) {
  return c.Status == diagnostics::kEndpointOK && c.Duration > kSlowHTTPS;
}

// --- Evidence lines. ----------------------------------------------------------------------

// What names a check: its target host, else its URL, else its id.
std::string_view CheckName(const EndpointCheck& c) {
  if (!c.Target.empty()) return c.Target;
  if (!c.URL.empty()) return c.URL;
  return c.ID;
}

std::string ErrorLine(const EndpointCheck& c) {
  std::string line(CheckName(c));
  line += ": ";
  line += c.Error.empty() ? c.Status.value : c.Error;
  return line;
}

std::string StatusCodeLine(const EndpointCheck& c) {
  return std::string(CheckName(c)) + ": status_code " + std::to_string(c.StatusCode);
}

std::string DurationLine(const EndpointCheck& c) {
  return std::string(CheckName(c)) + ": duration " + platform::text::FormatDuration(c.Duration);
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string InterfaceLine(const NetworkInterface& ifc) {
  std::string line = ifc.Name + ": flags=" + ifc.Flags;
  line += ifc.Addresses.empty() ? ", no addresses" : ", addresses: " + Joined(ifc.Addresses);
  return line;
}

template <typename Pred, typename Line>
Evidence ChecksWhere(const Report& r, Pred pred, Line line) {
  Evidence out;
  for (const auto& c : r.EndpointChecks) {
    if (pred(c)) out.push_back(line(c));
  }
  return out;
}

template <typename Pred>
Evidence ErrorsWhere(const Report& r, Pred pred) {
  return ChecksWhere(r, pred, ErrorLine);
}

// --- The rules. ---------------------------------------------------------------------------

Evidence NoConnectedInterface(const Report& r) {
  if (!r.Network.Interfaces) return {};
  const auto& list = *r.Network.Interfaces;
  if (std::ranges::any_of(list, IsConnected)) return {};
  if (list.empty()) return {"network.interfaces: []"};
  Evidence out;
  for (const auto& ifc : list) out.push_back(InterfaceLine(ifc));
  return out;
}

Evidence DHCPFailed(const Report& r) {
  if (!r.Network.Interfaces) return {};
  Evidence out;
  for (const auto& ifc : *r.Network.Interfaces) {
    if (!HasFlag(ifc.Flags, "up") || HasFlag(ifc.Flags, "loopback")) continue;
    std::vector<std::string> link_local;
    bool other_ipv4 = false;
    for (const auto& a : ifc.Addresses) {
      const std::optional<IP> ip = ParseAddress(a);
      if (!ip || !ip->v4) continue;
      if (IsIPv4LinkLocal(*ip)) {
        link_local.push_back(a);
      } else {
        other_ipv4 = true;
      }
    }
    if (!link_local.empty() && !other_ipv4) out.push_back(ifc.Name + ": " + Joined(link_local));
  }
  return out;
}

Evidence ProxyUnreachableRule(const Report& r) { return ErrorsWhere(r, ProxyUnreachable); }
Evidence DNSFailureRule(const Report& r) { return ErrorsWhere(r, DNSFailure); }
Evidence TLSInterceptionRule(const Report& r) { return ErrorsWhere(r, TLSInterception); }
Evidence CertificateMismatchRule(const Report& r) { return ErrorsWhere(r, CertificateMismatch); }

// A wrong workstation clock is the usual cause, so the time the workstation gave goes first.
Evidence CertificateExpiredRule(const Report& r) {
  Evidence out = ErrorsWhere(r, CertificateExpired);
  if (!out.empty()) {
    out.insert(out.begin(), "generated_at: " + platform::text::FormatRFC3339(r.GeneratedAt));
  }
  return out;
}

Evidence HTTPSTimeoutRule(const Report& r) { return ErrorsWhere(r, HTTPSTimeout); }
Evidence ConnectionRefusedRule(const Report& r) { return ErrorsWhere(r, ConnectionRefused); }
Evidence RedirectLoopRule(const Report& r) { return ErrorsWhere(r, RedirectLoop); }

Evidence ProxyAuthRequiredRule(const Report& r) {
  return ChecksWhere(r, ProxyAuthRequired, [](const EndpointCheck& c) {
    return IsProxyRefusal(c.Error) ? ErrorLine(c) : StatusCodeLine(c);
  });
}

Evidence HTTPSFailedRule(const Report& r) { return ErrorsWhere(r, HTTPSFailed); }
Evidence InvalidTargetRule(const Report& r) { return ErrorsWhere(r, InvalidTarget); }
Evidence ServerErrorRule(const Report& r) { return ChecksWhere(r, ServerError, StatusCodeLine); }
Evidence SlowHTTPSRule(const Report& r) { return ChecksWhere(r, SlowHTTPS, DurationLine); }

Evidence AllReachable(const Report& r) {
  const auto& checks = r.EndpointChecks;
  const bool all_fine = std::ranges::all_of(checks, [](const EndpointCheck& c) {
    return c.Status == diagnostics::kEndpointOK && c.StatusCode != 407 && c.StatusCode < 500;
  });
  if (checks.empty() || !all_fine) return {};
  return ChecksWhere(
      r, [](const EndpointCheck&) { return true; }, StatusCodeLine);
}

Evidence ICMPBlocked(const Report& r) {
  if (!r.Commands) return {};
  Evidence out;
  for (const CommandResult& cmd : *r.Commands) {
    if (!cmd.ID.starts_with(kPingPrefix) || cmd.Status == diagnostics::kCommandOK) continue;
    const std::string_view target = std::string_view(cmd.ID).substr(kPingPrefix.size());
    const auto check = std::ranges::find_if(r.EndpointChecks, [&](const EndpointCheck& c) {
      return c.Target == target && c.Status == diagnostics::kEndpointOK;
    });
    if (check == r.EndpointChecks.end()) continue;
    std::string line = std::string(target) + ": " + cmd.ID + " " + cmd.Status.value;
    if (!cmd.Error.empty()) line += " (" + cmd.Error + ")";
    line += "; HTTPS ok";
    if (check->StatusCode != 0) line += ", status_code " + std::to_string(check->StatusCode);
    out.push_back(std::move(line));
  }
  return out;
}

Evidence ToolsMissing(const Report& r) {
  if (!r.Commands) return {};
  Evidence out;
  for (const CommandResult& cmd : *r.Commands) {
    if (cmd.Status != diagnostics::kCommandNotFound) continue;
    out.push_back(cmd.ID + ": " + (cmd.Error.empty() ? cmd.Command : cmd.Error));
  }
  return out;
}

Evidence LowMTU(const Report& r) {
  if (!r.Network.Interfaces) return {};
  Evidence out;
  for (const auto& ifc : *r.Network.Interfaces) {
    if (IsConnected(ifc) && ifc.MTU >= 1 && ifc.MTU <= 1399) {
      out.push_back(ifc.Name + ": mtu=" + std::to_string(ifc.MTU));
    }
  }
  return out;
}

Evidence LimitedReport(const Report& r) {
  Evidence out;
  if (r.EndpointChecks.empty()) out.push_back("endpoint_checks: none");
  if (!r.Commands) out.push_back("commands: null");
  return out;
}

using enum Severity;

// The one table of the rules. Titles say what to do next where support knows it.
constexpr Rule kCatalogue[] = {
    {"no-connected-interface", kProblem,
     "Нет подключённой сети: проверьте кабель или Wi-Fi и включён ли сетевой адаптер",
     NoConnectedInterface},
    {"dhcp-failed", kProblem,
     "Адрес не получен по DHCP (169.254.x.x): проверьте кабель, Wi-Fi и DHCP-сервер сети",
     DHCPFailed},
    {"proxy-unreachable", kProblem,
     "Прокси-сервер недоступен: проверьте адрес прокси в настройках рабочей станции",
     ProxyUnreachableRule},
    {"dns-failure", kProblem,
     "Имя сервера не разрешается в DNS: проверьте DNS-серверы в ipconfig и настройки VPN",
     DNSFailureRule},
    {"tls-interception", kProblem,
     "Корневой сертификат прокси или антивируса, проверяющего TLS, не доверен на рабочей "
     "станции: установите его",
     TLSInterceptionRule},
    {"certificate-mismatch", kProblem,
     "Сертификат выдан другому имени: трафик уходит не на тот сервер (подмена DNS, портал "
     "авторизации)",
     CertificateMismatchRule},
    {"certificate-expired", kProblem,
     "Сертификат просрочен или ещё не действует: сверьте часы рабочей станции",
     CertificateExpiredRule},
    {"https-timeout", kProblem,
     "Нет ответа по HTTPS за отведённое время: проверьте межсетевой экран и нужен ли прокси",
     HTTPSTimeoutRule},
    {"connection-refused", kProblem,
     "Соединение отклонено: проверьте порт и локальный межсетевой экран", ConnectionRefusedRule},
    {"redirect-loop", kProblem,
     "Петля перенаправлений: обычно портал авторизации или вход на прокси, откройте сайт в "
     "браузере",
     RedirectLoopRule},
    {"proxy-auth-required", kProblem,
     "Прокси требует учётные данные (407): настройте вход на прокси для рабочей станции",
     ProxyAuthRequiredRule},
    {"https-failed", kProblem, "HTTPS-запрос не выполнен: причину называет текст ошибки",
     HTTPSFailedRule},
    {"invalid-target", kWarning, "Цель проверки записана с ошибкой: исправьте значение -targets",
     InvalidTargetRule},
    {"server-error", kWarning,
     "Сервер отвечает ошибкой 5xx: неполадка на стороне CRM, а не рабочей станции",
     ServerErrorRule},
    {"slow-https", kWarning, "HTTPS отвечает дольше 3 с: проверьте загрузку канала, прокси и VPN",
     SlowHTTPSRule},
    {"all-reachable", kInfo,
     "Все HTTPS-проверки прошли: связь в порядке, ищите причину в самом приложении", AllReachable},
    {"icmp-blocked", kInfo,
     "Ping не проходит, а HTTPS работает: ICMP блокируется, это не неисправность", ICMPBlocked},
    {"tools-missing", kInfo,
     "Системные утилиты не найдены: рабочая станция ограничена, вывода команд нет", ToolsMissing},
    {"low-mtu", kInfo, "MTU меньше 1400 (обычно VPN): при обрывах проверьте настройки VPN", LowMTU},
    {"limited-report", kInfo,
     "Отчёт неполный: попросите запустить проверку без -quick, -no-endpoint-checks и "
     "-no-os-commands",
     LimitedReport},
};

// A listing walks the table once, so the table itself must be in severity order.
static_assert(std::ranges::is_sorted(kCatalogue, {}, &Rule::severity));

constexpr bool UniqueIDs() {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    for (size_t j = i + 1; j < std::size(kCatalogue); ++j) {
      if (kCatalogue[i].id == kCatalogue[j].id) return false;
    }
  }
  return true;
}
static_assert(UniqueIDs());

}  // namespace

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case kProblem:
      return "problem";
    case kWarning:
      return "warning";
    case kInfo:
      return "info";
  }
  return "info";
}

std::span<const Rule> Catalogue() { return kCatalogue; }

std::vector<Finding> Analyze(const Report& report) {
  std::vector<Finding> out;
  for (const Rule& rule : kCatalogue) {
    Evidence evidence = rule.evaluate(report);
    if (!evidence.empty()) out.push_back({rule.id, rule.severity, rule.title, std::move(evidence)});
  }
  return out;
}

}  // namespace vek::findings
