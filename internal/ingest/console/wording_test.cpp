/*
 * Pins the exact Russian text the console shows, mostly through tables of inputs and expected
 * strings. The values sit on the edges where wording changes: the cut bound, the teens in plurals,
 * the points where rounding moves to a larger unit, the clock tolerance. Sentence is tested twice,
 * first on items built by hand and then on the findings that Analyze draws from made-up reports.
 * The second test also walks the catalogue, so a rule that those reports do not trigger fails it.
 */
#include "internal/ingest/console/wording.h"

#include <gtest/gtest.h>

#include <set>

namespace vek::ingest::console {
namespace {

using findings::Item;
using Kind = findings::Item::Kind;
using platform::kMillisecond;
using platform::kSecond;

// A no-break space looks like a plain one in an editor; the name makes plain which one a test
// expects.
constexpr std::string_view kNbsp = "\u00A0";

TEST(Cut, KeepsShortTextAndCutsLongTextAtACharacter) {
  EXPECT_EQ(Cut("WS-042"), "WS-042");
  // Both sides of the bound: 200 characters stay whole, 201 are cut.
  EXPECT_FALSE(Longer(std::string(kFieldBound, 'A')));
  EXPECT_EQ(Cut(std::string(kFieldBound, 'A')), std::string(kFieldBound, 'A'));
  EXPECT_TRUE(Longer(std::string(kFieldBound + 1, 'A')));
  EXPECT_EQ(Cut(std::string(1'000'000, 'A')), std::string(kFieldBound, 'A') + "…");
  // Two-byte characters: 200 of them are 400 bytes and are not cut; a third is never split.
  std::string cyrillic;
  for (size_t i = 0; i < kFieldBound; ++i) cyrillic += "ж";
  EXPECT_EQ(Cut(cyrillic), cyrillic);
  // One character over the bound loses exactly that character, both of its bytes, and gains the
  // ellipsis. A cut by bytes would have stopped after 100 letters.
  EXPECT_EQ(Cut(cyrillic + "ж"), cyrillic + "…");
  EXPECT_EQ(Cut("абвгд", 3), "абв…");
}

TEST(Plural, RussianFormsOfCounts) {
  // 11, 12, 14 and 111 guard the exception for the teens; 21, 101 and 1004 show that the last
  // digit decides again outside it.
  const struct {
    int64_t n;
    std::string_view want;
  } cases[] = {{0, "проблем"},   {1, "проблема"},   {2, "проблемы"}, {4, "проблемы"},
               {5, "проблем"},   {11, "проблем"},   {12, "проблем"}, {14, "проблем"},
               {21, "проблема"}, {22, "проблемы"},  {25, "проблем"}, {101, "проблема"},
               {111, "проблем"}, {1004, "проблемы"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Plural(c.n, "проблема", "проблемы", "проблем"), c.want) << c.n;
  }
  // Both gaps must be no-break spaces, the one inside the number and the one before the noun, so
  // that a line never breaks within a count.
  EXPECT_EQ(Counted(40'000, "проверка", "проверки", "проверок"),
            "40" + std::string(kNbsp) + "000" + std::string(kNbsp) + "проверок");
  EXPECT_EQ(Grouped(999), "999");
  EXPECT_EQ(Grouped(1'234'567), "1" + std::string(kNbsp) + "234" + std::string(kNbsp) + "567");
}

TEST(ShowDuration, RussianUnitsAtTheirScale) {
  // The pair 59 940 ms and 59 960 ms sits on either side of the rounding to a full minute. 88 742
  // 900 ns shows rounding to the nearest, as cutting off would give 88.
  const struct {
    platform::Duration d;
    std::string_view want;
  } cases[] = {
      {platform::Duration(250'000), "250 мкс"},
      {platform::Duration(88'742'900), "89 мс"},
      {88 * kMillisecond, "88 мс"},
      {1'234 * kMillisecond, "1,2 с"},
      {5 * kSecond, "5 с"},
      {59'940 * kMillisecond, "59,9 с"},
      {59'960 * kMillisecond, "1 мин"},
      {125 * kSecond, "2 мин 5 с"},
      {3600 * kSecond, "1 ч"},
      {3780 * kSecond, "1 ч 3 мин"},
      {platform::Duration(-1), "—"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowDuration(c.d), c.want) << c.d.count();
}

TEST(StatusOf, RussianWordsAndAClassForEachStatus) {
  const struct {
    std::string_view value, word, css;
  } cases[] = {
      {"ok", "успешно", "status-ok"},
      {"error", "ошибка", "status-error"},
      {"timeout", "превышено время ожидания", "status-timeout"},
      {"not_found", "не найдено", "status-not_found"},
      {"<b>", "неизвестное состояние", "status-unknown"},
  };
  // The "<b>" row stands for any value outside the table: neither its word nor its class may
  // repeat the input.
  for (const auto& c : cases) {
    EXPECT_EQ(StatusOf(c.value).word, c.word);
    EXPECT_EQ(StatusOf(c.value).css, c.css);
  }
}

TEST(ClockNote, OnlyAGapBeyondTheToleranceIsTold) {
  // A fixed moment in place of the current time, so the expected texts do not depend on when the
  // test runs.
  const platform::Time received{1'766'000'000, 0};
  // The workstation's time at an offset from the receipt: a positive offset is a clock that runs
  // ahead, a negative one a clock that lags.
  const auto at = [&](int64_t seconds) {
    return platform::Time{received.unix_seconds + seconds, 0};
  };
  // The long gaps check the average units. 426 days are 36 806 400 s; less one year of 31 556 952
  // s that leaves 5 249 448 s, a little under two months of 2 629 746 s each, which rounds to 2.
  // 360 days stay below a year: 11 months and a rest of 25.2 days, told as 25.
  const struct {
    int64_t offset;
    std::string_view want;
  } cases[] = {
      {0, ""},
      {-300, ""},
      {300, ""},
      {-301, "Часы компьютера отстают на 5 мин 1 с"},
      {-360 * 86400, "Часы компьютера отстают на 11 месяцев 25 дней"},
      {3 * 3600 + 10 * 60, "Часы компьютера спешат на 3 ч 10 мин"},
      {3 * 3600 + 10 * 60 + 7, "Часы компьютера спешат на 3 ч 10 мин"},
      {-2 * 86400 - 3600, "Часы компьютера отстают на 2 дня 1 ч"},
      {-426 * 86400, "Часы компьютера отстают на 1 год 2 месяца"},
      {-5 * 31'556'952, "Часы компьютера отстают на 5 лет"},
      {21 * 86400, "Часы компьютера спешат на 21 день"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClockNote(at(c.offset), received), c.want) << c.offset;
  // A report without its own time gets no note, though the difference would be far beyond the
  // tolerance.
  EXPECT_EQ(ClockNote(platform::Time{}, received), "");
  // The zero time against now is two thousand years: told, not overflowed.
  EXPECT_EQ(ShowGap(received.unix_seconds - platform::Time::kZeroUnixSeconds), "2025 лет");
  // The eleven minutes are less than half an hour, so the hours round down to 11.
  EXPECT_EQ(ShowGap(59 * 3600 + 11 * 60), "2 дня 11 ч");
  // The minutes round to 60 and carry into the hours; the text stays in hours though it now equals
  // a day.
  EXPECT_EQ(ShowGap(23 * 3600 + 59 * 60 + 50), "24 ч");
}

// An item with just its kind and subject; a test then sets only the fields that its sentence
// reads, and the others keep their defaults.
Item Make(Kind kind, std::string subject = {}) {
  Item it;
  it.kind = kind;
  it.subject = std::move(subject);
  return it;
}

TEST(Sentence, EachKindOfEvidenceInRussian) {
  // Each push_back copies the item, so a block can go on changing one `it` and push it again
  // without touching the earlier cases.
  std::vector<std::pair<Item, std::string>> cases;
  {
    Item it = Make(Kind::kCheckError, "app.vekcrm.example");
    it.status = "error";
    it.error = "dial tcp: lookup app.vekcrm.example: no such host";
    cases.push_back(
        {it,
         "Проверка app.vekcrm.example не прошла: dial tcp: lookup app.vekcrm.example: no "
         "such host"});
    // With the error text gone the status has to speak; the next case changes the status to reach
    // the wording for a timeout.
    it.error.clear();
    cases.push_back({it, "Проверка app.vekcrm.example не прошла (ошибка)"});
    it.status = "timeout";
    cases.push_back({it, "Проверка app.vekcrm.example не получила ответа за отведённое время"});
  }
  {
    Item it = Make(Kind::kCheckStatusCode, "https://app.vekcrm.example/");
    it.number = 200;
    cases.push_back({it, "Проверка https://app.vekcrm.example/ получила ответ 200"});
  }
  {
    Item it = Make(Kind::kCheckDuration, "api");
    it.duration = 4'100 * kMillisecond;
    cases.push_back({it, "Проверка api длилась 4,1 с"});
  }
  cases.push_back({Make(Kind::kNoInterfaces), "Сетевых интерфейсов на компьютере нет"});
  {
    Item it = Make(Kind::kInterface, "Ethernet");
    it.detail = "broadcast|multicast";
    cases.push_back({it, "Интерфейс Ethernet выключен, адресов нет"});
    // Two things change at once: "up" among the flags turns the verb, and the addresses bring in
    // the tail about local ones.
    it.detail = "up|broadcast";
    it.addresses = {"127.0.0.1/8", "fe80::1/64"};
    cases.push_back({it,
                     "Интерфейс Ethernet включён, адреса только локальные: 127.0.0.1/8, "
                     "fe80::1/64"});
  }
  {
    Item it = Make(Kind::kLinkLocal, "Wi-Fi");
    it.addresses = {"169.254.10.2/16"};
    cases.push_back(
        {it, "Интерфейс Wi-Fi не получил адрес по DHCP, у него только 169.254.10.2/16"});
  }
  {
    Item it = Make(Kind::kGeneratedAt);
    it.time = platform::Time{1'700'000'000, 0};
    cases.push_back({it, "По часам компьютера отчёт создан 2023-11-14 22:13:20 UTC"});
  }
  {
    Item it = Make(Kind::kPingBlocked, "app.vekcrm.example");
    it.detail = "windows-ping-app.vekcrm.example";
    it.status = "error";
    it.error = "команда завершилась с кодом 1";
    it.number = 200;
    cases.push_back({it,
                     "Ping до app.vekcrm.example не прошёл (ошибка: команда завершилась с "
                     "кодом 1), а HTTPS работает: ответ 200"});
    // Without an error text the brackets hold the status alone, and the zero set below drops the
    // answer code from the end.
    it.error.clear();
    it.status = "timeout";
    it.number = 0;
    cases.push_back(
        {it, "Ping до app.vekcrm.example не прошёл (превышено время ожидания), а HTTPS работает"});
  }
  {
    Item it = Make(Kind::kToolMissing, "windows-tracert");
    // The name to show differs from the subject, so the expected text proves that `detail` is
    // preferred.
    it.detail = "tracert";
    cases.push_back({it, "Команда tracert не найдена на компьютере"});
    it.error = "исполняемый файл не найден";
    cases.push_back({it, "Команда tracert не найдена на компьютере: исполняемый файл не найден"});
  }
  {
    Item it = Make(Kind::kLowMTU, "VPN");
    it.number = 1300;
    cases.push_back({it, "У интерфейса VPN MTU 1300"});
  }
  cases.push_back({Make(Kind::kNoChecks), "Проверки HTTPS не выполнялись"});
  cases.push_back({Make(Kind::kNoCommands), "Команды не запускались"});
  // A failure prints the item's text form, since the table has no names for its cases.
  for (const auto& [item, want] : cases) EXPECT_EQ(Sentence(item), want) << findings::Line(item);

  // Report text in a sentence is bounded like any field.
  Item huge = Make(Kind::kCheckError, std::string(1'000'000, 'A'));
  huge.error = std::string(1'000'000, 'B');
  // size() counts bytes, and the filler letters take one each. Two cut fields are 203 bytes apiece
  // with the three-byte ellipsis, and the Russian words around them add 37, so the sentence has
  // 443 bytes against a limit of 600. One uncut field would exceed it by far.
  EXPECT_LT(Sentence(huge).size(), 3 * kFieldBound);
}

diagnostics::EndpointCheck Check(std::string target, diagnostics::EndpointStatus status,
                                 std::string error, int code = 0,
                                 platform::Duration d = 100 * kMillisecond) {
  diagnostics::EndpointCheck c;
  // Built before `target` is moved from; the URL below reads c.Target for the same reason, since
  // the parameter may be empty by then.
  c.ID = "https-" + target;
  c.Target = std::move(target);
  c.URL = "https://" + c.Target + "/";
  c.Status = std::move(status);
  c.Error = std::move(error);
  c.StatusCode = code;
  c.Duration = d;
  return c;
}

// The default MTU of 1500 is an ordinary Ethernet one, so a test that wants a low MTU passes it
// explicitly.
diagnostics::NetworkInterface Interface(std::string name, std::string flags,
                                        std::vector<std::string> addresses, int mtu = 1500) {
  diagnostics::NetworkInterface i;
  i.Name = std::move(name);
  i.Flags = std::move(flags);
  i.Addresses = std::move(addresses);
  i.MTU = mtu;
  return i;
}

// Reports that, between them, make every rule of the catalogue apply.
std::vector<diagnostics::Report> EveryRule() {
  using diagnostics::kEndpointError;
  using diagnostics::kEndpointOK;
  // Three reports because some findings exclude each other: one report cannot both fail its checks
  // and have them all succeed. The vector gets its full size here and does not grow later, so the
  // references taken into it stay valid.
  std::vector<diagnostics::Report> out(3);
  diagnostics::Report& failing = out[0];
  failing.GeneratedAt = platform::Time{1'700'000'000, 0};
  // One check per kind of failure, each with its own error text, status or answer code. The last
  // one succeeds but takes four seconds, so that slowness is covered as well.
  failing.EndpointChecks = {
      Check("proxy", kEndpointError, "proxyconnect tcp: dial tcp 10.0.0.1:3128: i/o timeout"),
      Check("dns", kEndpointError, "dial tcp: lookup dns: no such host"),
      Check("tls", kEndpointError, "x509: certificate signed by unknown authority"),
      Check("name", kEndpointError, "x509: certificate is valid for a.example, not name"),
      Check("expired", kEndpointError, "x509: certificate has expired or is not yet valid"),
      Check("slow-net", diagnostics::kEndpointTimeout, ""),
      Check("refused", kEndpointError, "dial tcp 10.0.0.2:443: connect: connection refused"),
      Check("loop", kEndpointError, "stopped after 10 redirects"),
      Check("auth", kEndpointOK, "", 407),
      Check("other", kEndpointError, "EOF"),
      Check("bad", kEndpointError, "не удалось подготовить HTTPS-запрос: bad url"),
      Check("crm", kEndpointOK, "", 503),
      Check("late", kEndpointOK, "", 200, 4 * kSecond),
  };
  failing.Network.Interfaces = {{Interface("Ethernet", "up|broadcast", {"169.254.3.4/16"}),
                                 Interface("Wi-Fi", "broadcast", {})}};
  diagnostics::CommandResult ping;
  // The ID ends in "late", the target of the check above that answered 200: the ping fails where
  // HTTPS works, which is the evidence behind "Ping до ... не прошёл".
  ping.ID = "windows-ping-late";
  ping.Status = diagnostics::kCommandTimeout;
  diagnostics::CommandResult tracert;
  tracert.ID = "windows-tracert";
  tracert.Command = "tracert";
  tracert.Status = diagnostics::kCommandNotFound;
  failing.Commands = {{ping, tracert}};

  // Its only check succeeds, so findings that need a clean result can appear; the VPN's MTU of
  // 1300 adds the low MTU without a failed check.
  diagnostics::Report& healthy = out[1];
  healthy.EndpointChecks = {Check("app", kEndpointOK, "", 200)};
  healthy.Network.Interfaces = {{Interface("VPN", "up", {"10.8.0.2/24"}, 1300)}};

  diagnostics::Report& limited = out[2];
  // An empty list set on purpose, with no checks and no commands beside it: the report that says
  // almost nothing.
  limited.Network.Interfaces = std::vector<diagnostics::NetworkInterface>{};
  return out;
}

// The console words every rule's evidence: no field name or English shape of the findings'
// text form reaches the page.
TEST(Sentence, EveryRulesEvidenceIsWordedNotItsTextForm) {
  // The set holds views and outlives the findings they came from, so a finding's id must refer to
  // text that lives longer than the finding.
  std::set<std::string_view> seen;
  for (const diagnostics::Report& r : EveryRule()) {
    for (const findings::Finding& f : findings::Analyze(r)) {
      seen.insert(f.id);
      // ASSERT, not EXPECT: the loop reads both lists with one index, and a shorter `evidence`
      // would be read past its end.
      ASSERT_EQ(f.items.size(), f.evidence.size()) << f.id;
      for (size_t i = 0; i < f.items.size(); ++i) {
        const std::string s = Sentence(f.items[i]);
        SCOPED_TRACE(std::string(f.id) + ": " + s);
        // Ties each item to the text at the same index, so the next check compares the sentence
        // with its own text form and not with a neighbour's.
        EXPECT_EQ(findings::Line(f.items[i]), f.evidence[i]);
        EXPECT_NE(s, f.evidence[i]);
        // Fragments of the text form that must not show through. ": timeout" keeps its colon
        // because a sentence may quote an error such as "i/o timeout", which is allowed.
        for (std::string_view raw : {"status_code", "endpoint_checks", "null", "flags=", "mtu=",
                                     "generated_at", "duration", "network.interfaces",
                                     "no addresses", "HTTPS ok", "not_found", ": timeout"}) {
          EXPECT_EQ(s.find(raw), std::string::npos) << raw;
        }
      }
    }
  }
  // The check in the other direction: a rule added to the catalogue fails here until EveryRule()
  // has a report that triggers it.
  for (const findings::Rule& rule : findings::Catalogue()) {
    EXPECT_TRUE(seen.contains(rule.id)) << rule.id << " has no case here";
  }
}

TEST(Summary, TheWorstFindingAndTheCountPerSeverity) {
  // No findings at all has its own sentence, and reading the first element of an empty list would
  // be undefined.
  EXPECT_EQ(Summary({}), "Главное: находок нет");
  const auto finding = [](std::string_view id, findings::Severity s, std::string_view title) {
    findings::Finding f;
    f.id = id;
    f.severity = s;
    f.title = title;
    return f;
  };
  using enum findings::Severity;
  // The findings are passed worst first, as Summary expects. Two problems share one count, and
  // only the first gives its title.
  EXPECT_EQ(
      Summary({finding("dns-failure", kProblem, "Не удаётся найти адрес сервера (DNS)"),
               finding("https-timeout", kProblem, "Нет ответа"),
               finding("slow-https", kWarning, "Медленно"), finding("low-mtu", kInfo, "MTU")}),
      "Главное: Не удаётся найти адрес сервера (DNS) · 2\u00A0проблемы, 1\u00A0предупреждение, "
      "1\u00A0сведение");
  // No problems this time: the zero count is left out, not written as "0 проблем", and the text
  // opens with a warning. Five items of information take the third form, "сведений".
  EXPECT_EQ(
      Summary({finding("slow-https", kWarning, "Медленно"),
               finding("server-error", kWarning, "5xx"), finding("icmp-blocked", kInfo, "Ping"),
               finding("low-mtu", kInfo, "MTU"), finding("tools-missing", kInfo, "Утилиты"),
               finding("limited-report", kInfo, "Неполный"),
               finding("all-reachable", kInfo, "Всё")}),
      "Главное: Медленно · 2\u00A0предупреждения, 5\u00A0сведений");
}

TEST(ShortTitle, DropsTheAdvice) {
  EXPECT_EQ(ShortTitle("Имя сервера не разрешается в DNS: проверьте DNS-серверы"),
            "Имя сервера не разрешается в DNS");
  // A title without a colon comes back whole.
  EXPECT_EQ(ShortTitle("Без совета"), "Без совета");
}

}  // namespace
}  // namespace vek::ingest::console
