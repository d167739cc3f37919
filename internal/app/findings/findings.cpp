/*
 * Turns a diagnostics report into findings for support. Analyze walks the constant table
 * kCatalogue and calls each rule's function with the report; the function returns evidence items,
 * and no items means that the rule does not fire. Small predicates sort the endpoint checks, many
 * of them by parts of the error text, so they depend on the exact wording of those errors. Line
 * then renders each item as text according to its kind. No state is kept between calls, and
 * several rules may fire for one report.
 */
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
// Has to match the IDs of the ping probes, "windows-ping-" and the target; ICMPBlocked cuts the
// target out of the ID with it.
constexpr std::string_view kPingPrefix = "windows-ping-";
constexpr platform::Duration kSlowHTTPS = 3 * platform::kSecond;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Text that can't be parsed is not local for IsLocal, so an interface that is up with such an
// address counts as connected; one with just 169.254.x.x or fe80:: addresses does not.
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
  // When the name of the proxy itself does not resolve, the error can hold both texts; it then
  // counts as a proxy failure and not as a DNS failure of the target.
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
// Goes by Status alone, so a timed out check whose text names another failure fires that rule as
// well.
bool HTTPSTimeout(const EndpointCheck& c) { return c.Status == diagnostics::kEndpointTimeout; }
bool ConnectionRefused(const EndpointCheck& c) {
  return Contains(c.Error, "connection refused") && !IsProxyError(c.Error);
}
bool RedirectLoop(const EndpointCheck& c) {
  return Contains(c.Error, "stopped after 10 redirects");
}
bool ProxyAuthRequired(const EndpointCheck& c) {
  // The demand shows up in two ways: as an ordinary answer with code 407, or as an error while
  // connecting through the proxy, where the code is looked for in the text.
  return (c.Status == diagnostics::kEndpointOK && c.StatusCode == 407) || IsProxyRefusal(c.Error);
}
bool InvalidTarget(const EndpointCheck& c) { return c.Error.starts_with(kPrepareFailed); }

// The failures that have a rule of their own; whatever else fails is `https-failed`.
constexpr std::array kNamedFailures = {ProxyUnreachable,    DNSFailure,         TLSInterception,
                                       CertificateMismatch, CertificateExpired, HTTPSTimeout,
                                       ConnectionRefused,   RedirectLoop,       ProxyAuthRequired};

// The catch-all. A new predicate with a rule of its own has to go into kNamedFailures too, or its
// failures with status "error" would be reported a second time here. InvalidTarget is not in that
// array and is kept out separately.
bool HTTPSFailed(const EndpointCheck& c) {
  return c.Status == diagnostics::kEndpointError && !InvalidTarget(c) &&
         std::ranges::none_of(kNamedFailures, [&](auto named) { return named(c); });
}
bool ServerError(const EndpointCheck& c) {
  // Status ok does not depend on a good code here: a 503 with that status is a connection that
  // worked, and this rule reports it.
  return c.Status == diagnostics::kEndpointOK && c.StatusCode >= 500;
}
bool SlowHTTPS(const EndpointCheck& c) {
  // Strictly longer: exactly 3 s is not slow.
  return c.Status == diagnostics::kEndpointOK && c.Duration > kSlowHTTPS;
}

// --- Evidence items. ----------------------------------------------------------------------

using Items = std::vector<Item>;
using Kind = Item::Kind;

// What names a check: its target host, else its URL, else its id.
std::string_view CheckName(const EndpointCheck& c) {
  // The returned view points into the check and must not outlive it; the item makers copy it into
  // a string of their own.
  if (!c.Target.empty()) return c.Target;
  if (!c.URL.empty()) return c.URL;
  return c.ID;
}

Item Of(Kind kind, std::string_view subject = {}) {
  Item it;
  it.kind = kind;
  it.subject = std::string(subject);
  return it;
}

Item ErrorItem(const EndpointCheck& c) {
  Item it = Of(Kind::kCheckError, CheckName(c));
  it.status = c.Status.value;
  it.error = c.Error;
  return it;
}

Item StatusCodeItem(const EndpointCheck& c) {
  return {
      .kind = Kind::kCheckStatusCode, .subject = std::string(CheckName(c)), .number = c.StatusCode};
}

Item DurationItem(const EndpointCheck& c) {
  return {
      .kind = Kind::kCheckDuration, .subject = std::string(CheckName(c)), .duration = c.Duration};
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// pred selects the checks and make builds the items, in the order of the report. An empty result
// keeps the rule from firing.
template <typename Pred, typename Make>
Items ChecksWhere(const Report& r, Pred pred, Make make) {
  Items out;
  for (const auto& c : r.EndpointChecks) {
    if (pred(c)) out.push_back(make(c));
  }
  return out;
}

template <typename Pred>
Items ErrorsWhere(const Report& r, Pred pred) {
  return ChecksWhere(r, pred, ErrorItem);
}

// --- The rules. ---------------------------------------------------------------------------

Items NoConnectedInterface(const Report& r) {
  // Without a value the network step did not run, so nothing is known and nothing is reported; an
  // empty list, in contrast, is a finding.
  if (!r.Network.Interfaces) return {};
  const auto& list = *r.Network.Interfaces;
  // One connected interface is enough to silence the rule. Otherwise each interface is listed,
  // also those that are down, so the evidence shows why none of them counted.
  if (std::ranges::any_of(list, IsConnected)) return {};
  if (list.empty()) return {Of(Kind::kNoInterfaces)};
  Items out;
  for (const auto& ifc : list) {
    Item it = Of(Kind::kInterface, ifc.Name);
    it.detail = ifc.Flags;
    it.addresses = ifc.Addresses;
    out.push_back(std::move(it));
  }
  return out;
}

Items DHCPFailed(const Report& r) {
  if (!r.Network.Interfaces) return {};
  Items out;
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
    if (!link_local.empty() && !other_ipv4) {
      Item it = Of(Kind::kLinkLocal, ifc.Name);
      it.addresses = std::move(link_local);
      out.push_back(std::move(it));
    }
  }
  return out;
}

Items ProxyUnreachableRule(const Report& r) { return ErrorsWhere(r, ProxyUnreachable); }
Items DNSFailureRule(const Report& r) { return ErrorsWhere(r, DNSFailure); }
Items TLSInterceptionRule(const Report& r) { return ErrorsWhere(r, TLSInterception); }
Items CertificateMismatchRule(const Report& r) { return ErrorsWhere(r, CertificateMismatch); }

// A wrong workstation clock is the usual cause, so the time the workstation gave goes first.
Items CertificateExpiredRule(const Report& r) {
  Items out = ErrorsWhere(r, CertificateExpired);
  // The time goes in only beside real evidence; on its own it would make the rule fire for every
  // report.
  if (!out.empty()) {
    Item it = Of(Kind::kGeneratedAt);
    it.time = r.GeneratedAt;
    out.insert(out.begin(), std::move(it));
  }
  return out;
}

Items HTTPSTimeoutRule(const Report& r) { return ErrorsWhere(r, HTTPSTimeout); }
Items ConnectionRefusedRule(const Report& r) { return ErrorsWhere(r, ConnectionRefused); }
Items RedirectLoopRule(const Report& r) { return ErrorsWhere(r, RedirectLoop); }

Items ProxyAuthRequiredRule(const Report& r) {
  return ChecksWhere(r, ProxyAuthRequired, [](const EndpointCheck& c) {
    return IsProxyRefusal(c.Error) ? ErrorItem(c) : StatusCodeItem(c);
  });
}

Items HTTPSFailedRule(const Report& r) { return ErrorsWhere(r, HTTPSFailed); }
Items InvalidTargetRule(const Report& r) { return ErrorsWhere(r, InvalidTarget); }
Items ServerErrorRule(const Report& r) { return ChecksWhere(r, ServerError, StatusCodeItem); }
Items SlowHTTPSRule(const Report& r) { return ChecksWhere(r, SlowHTTPS, DurationItem); }

Items AllReachable(const Report& r) {
  const auto& checks = r.EndpointChecks;
  const bool all_fine = std::ranges::all_of(checks, [](const EndpointCheck& c) {
    return c.Status == diagnostics::kEndpointOK && c.StatusCode != 407 && c.StatusCode < 500;
  });
  // all_of is true for an empty list, so that case needs its own test. A code such as 404 passes,
  // because the server was reached. Duration is not looked at, so this finding can stand beside
  // slow-https.
  if (checks.empty() || !all_fine) return {};
  return ChecksWhere(
      r, [](const EndpointCheck&) { return true; }, StatusCodeItem);
}

Items ICMPBlocked(const Report& r) {
  if (!r.Commands) return {};
  Items out;
  for (const CommandResult& cmd : *r.Commands) {
    if (!cmd.ID.starts_with(kPingPrefix) || cmd.Status == diagnostics::kCommandOK) continue;
    // For "windows-ping-app.example" this leaves "app.example", which must equal the Target of a
    // check exactly.
    const std::string_view target = std::string_view(cmd.ID).substr(kPingPrefix.size());
    const auto check = std::ranges::find_if(r.EndpointChecks, [&](const EndpointCheck& c) {
      return c.Target == target && c.Status == diagnostics::kEndpointOK;
    });
    // Without a check of the same host that got through, a failed ping may be a real outage and
    // says nothing about ICMP.
    if (check == r.EndpointChecks.end()) continue;
    Item it = Of(Kind::kPingBlocked, target);
    it.detail = cmd.ID;
    it.status = cmd.Status.value;
    it.error = cmd.Error;
    it.number = check->StatusCode;
    out.push_back(std::move(it));
  }
  return out;
}

Items ToolsMissing(const Report& r) {
  if (!r.Commands) return {};
  Items out;
  for (const CommandResult& cmd : *r.Commands) {
    if (cmd.Status != diagnostics::kCommandNotFound) continue;
    Item it = Of(Kind::kToolMissing, cmd.ID);
    it.detail = cmd.Command;
    it.error = cmd.Error;
    out.push_back(std::move(it));
  }
  return out;
}

Items LowMTU(const Report& r) {
  if (!r.Network.Interfaces) return {};
  Items out;
  for (const auto& ifc : *r.Network.Interfaces) {
    // An MTU of 0, the field's default, is not reported as low; 1399 is reported and 1400 is not.
    if (IsConnected(ifc) && ifc.MTU >= 1 && ifc.MTU <= 1399) {
      Item it = Of(Kind::kLowMTU, ifc.Name);
      it.number = ifc.MTU;
      out.push_back(std::move(it));
    }
  }
  return out;
}

Items LimitedReport(const Report& r) {
  Items out;
  if (r.EndpointChecks.empty()) out.push_back(Of(Kind::kNoChecks));
  if (!r.Commands) out.push_back(Of(Kind::kNoCommands));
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

// Evaluated at compile time, comparing each pair once, so two rules with the same id stop the
// build.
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
  // No default label, so that a compiler can warn when a new severity has no case; the return
  // after the switch covers values outside the enumeration.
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

// The table has static storage, so the span stays valid for the whole run.
std::span<const Rule> Catalogue() { return kCatalogue; }

bool HasFlag(std::string_view flags, std::string_view name) {
  while (true) {
    const size_t bar = flags.find('|');
    // Compares whole names, not parts of them. With "up|loopback" and "loopback" the first round
    // compares "up" and drops three characters; the second compares the rest, since substr takes
    // everything when bar is npos.
    if (flags.substr(0, bar) == name) return true;
    if (bar == std::string_view::npos) return false;
    flags.remove_prefix(bar + 1);
  }
}

std::string Line(const Item& it) {
  // Which fields are read depends on the kind, so each case must fit the function that filled the
  // item: detail holds the flags for kInterface, the command's ID for kPingBlocked and the program
  // for kToolMissing.
  switch (it.kind) {
    case Kind::kCheckError:
      return it.subject + ": " + (it.error.empty() ? it.status : it.error);
    case Kind::kCheckStatusCode:
      return it.subject + ": status_code " + std::to_string(it.number);
    case Kind::kCheckDuration:
      return it.subject + ": duration " + platform::text::FormatDuration(it.duration);
    case Kind::kNoInterfaces:
      return "network.interfaces: []";
    case Kind::kInterface:
      return it.subject + ": flags=" + it.detail +
             (it.addresses.empty() ? ", no addresses" : ", addresses: " + Joined(it.addresses));
    case Kind::kLinkLocal:
      return it.subject + ": " + Joined(it.addresses);
    case Kind::kGeneratedAt:
      return "generated_at: " + platform::text::FormatRFC3339(it.time);
    case Kind::kPingBlocked: {
      // Gives, for example, "app.example: windows-ping-app.example error (text); HTTPS ok,
      // status_code 200"; an empty error and a code of 0 are left out.
      std::string line = it.subject + ": " + it.detail + " " + it.status;
      if (!it.error.empty()) line += " (" + it.error + ")";
      line += "; HTTPS ok";
      if (it.number != 0) line += ", status_code " + std::to_string(it.number);
      return line;
    }
    case Kind::kToolMissing:
      return it.subject + ": " + (it.error.empty() ? it.detail : it.error);
    case Kind::kLowMTU:
      return it.subject + ": mtu=" + std::to_string(it.number);
    case Kind::kNoChecks:
      return "endpoint_checks: none";
    case Kind::kNoCommands:
      return "commands: null";
  }
  return {};
}

std::vector<std::string> Lines(const std::vector<Item>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Item& it : items) out.push_back(Line(it));
  return out;
}

std::vector<Finding> Analyze(const Report& report) {
  std::vector<Finding> out;
  // Table order is output order, so problems come before warnings and these before the info
  // entries; the assertion on kCatalogue holds that order.
  for (const Rule& rule : kCatalogue) {
    std::vector<Item> items = rule.evaluate(report);
    if (!items.empty()) {
      // Braced initialisers are evaluated from left to right, so Lines reads the items before they
      // are moved away. With the two the other way round, the lines would be made from a
      // moved-from list.
      out.push_back({rule.id, rule.severity, rule.title, Lines(items), std::move(items)});
    }
  }
  return out;
}

}  // namespace vek::findings
