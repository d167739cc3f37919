// The support console with 100,000 stored reports: the server-side time of its list and search
// pages and of the page of the largest report, each beside serving a report's raw JSON from the
// same console (its download route, the same store read without the page around it).
//
//   console_bench -db FILE [-reports N] [-runs N]
//
// The database is made on first use by the same upload path as the service's (Store::Insert,
// then the search index from the parsed report) and kept for later runs. Prints rows of
// bench/run.sh's table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/large_report.h"
#include "internal/app/diagnostics/report.h"
#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/form.h"
#include "internal/ingest/console/incidents.h"
#include "internal/ingest/console/index.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/site.h"
#include "internal/ingest/store/store.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/flags/flags.h"

namespace {

using namespace vek;
using diagnostics::CommandResult;
using diagnostics::EndpointCheck;
using diagnostics::Report;
using platform::Time;

// Each computer's name follows from its number, so a search can name one in advance: 3996 % 5 is
// 1, which picks the "БУХ-" prefix, and main looks for "бух-3996".
constexpr int kComputers = 4000;
// Has to be the code that bench::LargeReport() carries, because Generate leaves that report's code
// as it is and main finds the report by this one.
constexpr char kLargestCode[] = "VEK-20251103-3F9A0C12";
// One computer sends a report in every 200: 500 of 100,000, for its page.
constexpr char kBusyComputer[] = "БУХ-ГЛАВНЫЙ";
// MakeReport gives the busy name to reports 7, 207, 407 and so on. With the default 100,000
// reports the middle one, 50,000, has remainder 0, so the largest report does not take the place
// of a busy one.
constexpr int64_t kBusyEvery = 200;

// The outputs of the Windows tools, a few screens each, varied per computer.
std::string Ipconfig(std::mt19937& rng, int computer) {
  std::string out =
      "\r\nНастройка протокола IP для Windows\r\n\r\n   Имя компьютера  . . . . . . . . . : WS-" +
      std::to_string(computer) + "\r\n   Основной DNS-суффикс  . . . . . . : corp.example\r\n";
  // Two to four adapters. The addresses below take computer % 250 as their third octet to stay in
  // range, so computer 3996 has addresses in 10.20.246.x.
  const int adapters = 2 + static_cast<int>(rng() % 3);
  for (int a = 0; a < adapters; ++a) {
    out += "\r\nАдаптер Ethernet Ethernet " + std::to_string(a) +
           ":\r\n\r\n   DNS-суффикс подключения . . . . . : corp.example\r\n"
           "   Описание. . . . . . . . . . . . . : Intel(R) Ethernet Connection I219-LM\r\n"
           "   Физический адрес. . . . . . . . . : 00-1A-2B-3C-4D-" +
           std::to_string(10 + a) +
           "\r\n   DHCP включен. . . . . . . . . . . : Да\r\n"
           "   IPv4-адрес. . . . . . . . . . . . : 10.20." +
           std::to_string(computer % 250) + "." + std::to_string(rng() % 250) +
           "(Основной)\r\n   Маска подсети . . . . . . . . . . : 255.255.255.0\r\n"
           "   Аренда получена. . . . . . . . . . : 3 ноября 2025 г. 8:01:12\r\n"
           "   Основной шлюз. . . . . . . . . : 10.20.0.1\r\n   DNS-серверы. . . . . . . . . . . : "
           "10.0.0.1\r\n"
           "                                       10.0.0.2\r\n";
  }
  return out;
}

std::string RoutePrint(std::mt19937& rng) {
  std::string out =
      "===========================================================================\r\n"
      "Список интерфейсов\r\n 12...00 1a 2b 3c 4d 5e ......Intel(R) Ethernet Connection\r\n"
      "  1...........................Software Loopback Interface 1\r\n"
      "===========================================================================\r\n\r\n"
      "IPv4 таблица маршрута\r\n"
      "Активные маршруты:\r\nСетевой адрес           Маска сети      Адрес шлюза       Интерфейс  "
      "Метрика\r\n";
  // Between 12 and 31 routes. The index serves as both the second octet and the metric's offset
  // from 25, so no two lines of one table are alike.
  const int routes = 12 + static_cast<int>(rng() % 20);
  for (int i = 0; i < routes; ++i) {
    out += "        10." + std::to_string(i) + ".0.0    255.255.0.0         On-link      10.20.0." +
           std::to_string(rng() % 250) + "    " + std::to_string(25 + i) + "\r\n";
  }
  return out;
}

// The summary at the end has to agree with the four reply lines, so both follow from ok.
// MakeReport passes the same value to Command, which keeps the text in step with the command's
// status.
std::string Ping(std::mt19937& rng, const std::string& host, bool ok) {
  std::string out = "\r\nОбмен пакетами с " + host + " [203.0.113.17] с 32 байтами данных:\r\n";
  for (int i = 0; i < 4; ++i) {
    out += ok ? "Ответ от 203.0.113.17: число байт=32 время=" + std::to_string(10 + rng() % 40) +
                    "мс TTL=56\r\n"
              : std::string("Превышен интервал ожидания для запроса.\r\n");
  }
  out += "\r\nСтатистика Ping для 203.0.113.17:\r\n    Пакетов: отправлено = 4, получено = " +
         std::string(ok ? "4" : "0") + ", потеряно = " + (ok ? "0" : "4") + "\r\n";
  return out;
}

std::string Tracert(std::mt19937& rng, const std::string& host) {
  std::string out = "\r\nТрассировка маршрута к " + host +
                    " [203.0.113.17]\r\nс максимальным числом прыжков 30:\r\n\r\n";
  // Between 6 and 15 hops. The hop number is also the last octet of the hop's address.
  const int hops = 6 + static_cast<int>(rng() % 10);
  for (int i = 1; i <= hops; ++i) {
    out += "  " + std::to_string(i) + "    " + std::to_string(1 + rng() % 30) + " ms    " +
           std::to_string(1 + rng() % 30) + " ms    " + std::to_string(1 + rng() % 30) +
           " ms  198.51.100." + std::to_string(i) + "\r\n";
  }
  return out + "\r\nТрассировка завершена.\r\n";
}

// Builds one finished command. The output is kept on failure too, so a failed ping still shows its
// four timeouts beside the error; a successful command leaves the exit code and error text at
// their defaults.
CommandResult Command(std::string id, std::string title, std::string command,
                      std::vector<std::string> args, std::string target, std::string out, bool ok) {
  CommandResult c;
  c.ID = std::move(id);
  c.Title = std::move(title);
  c.Command = std::move(command);
  c.Args = std::move(args);
  c.Target = std::move(target);
  c.Status = ok ? diagnostics::kCommandOK : diagnostics::kCommandError;
  if (!ok) {
    c.ExitCode = 1;
    c.Error = "команда завершилась с кодом 1";
  }
  c.Stdout = std::move(out);
  c.Duration = std::chrono::milliseconds(800);
  return c;
}

// A report as agents send them: most full runs, some quick ones, and the failures that support
// sees every day in their usual shares.
Report MakeReport(std::mt19937& rng, int64_t n, Time generated) {
  Report r;
  r.SchemaVersion = diagnostics::kSchemaVersion;
  char code[32];
  // The product is reduced below 0xEFFFFFFF before 0x10000000 is added, so the number lies between
  // 0x10000000 and 0xFFFFFFFE and takes exactly eight hex digits. Report 0 gets
  // VEK-20251103-10000000 and report 1 gets VEK-20251103-AE3779B1: neighbours in time are far
  // apart by code. The code depends on n alone, not on the random generator.
  std::snprintf(code, sizeof code, "VEK-20251103-%08llX",
                static_cast<unsigned long long>(0x10000000ULL + n * 2654435761ULL % 0xEFFFFFFFULL));
  r.DiagnosticID = code;
  r.GeneratedAt = generated;
  r.ReportEndpoint = "https://ingest.vekcrm.example/api/v1/diagnostics/reports";
  const int computer = static_cast<int>(rng() % kComputers);
  r.Runtime = {"windows", rng() % 10 == 0 ? "arm64" : "amd64", "g++ 12.2.0, C++23",
               2 + static_cast<int64_t>(rng() % 15), 1000 + static_cast<int64_t>(rng() % 30000)};
  static const char* kPrefixes[] = {"WS-", "БУХ-", "KASSA-", "SKLAD-", "ОФИС-"};
  r.Host.Hostname = kPrefixes[computer % 5] + std::to_string(computer);
  // Only the name is replaced. The user, the addresses and the tool outputs still follow the
  // computer number drawn above, so the busy computer's reports differ in them.
  if (n % kBusyEvery == 7) r.Host.Hostname = kBusyComputer;
  // The 4000 computers share 2500 users, so some users have two computers: 839 * 3 % 2500 and 3339
  // * 3 % 2500 are both 17, which makes user17 the user of both.
  r.User = {"CORP\\user" + std::to_string(computer * 3 % 2500),
            "S-1-5-21-1-" + std::to_string(computer), "S-1-5-21-513"};
  // One draw decides the whole report's trouble, so both hosts fail in the same way. The limits
  // below are cumulative: 0-7 is a failed lookup (8 %), 8-13 a timeout (6 %), 14-17 a certificate
  // error (4 %), 18-20 a proxy error (3 %), 21-23 a 502 (3 %), 24-26 a slow answer (3 %), and the
  // other 73 % are good.
  const int kind = static_cast<int>(rng() % 100);
  // Draws 0-2 get a self-assigned address and 0-5 the smaller MTU. Both ranges lie inside the
  // failed lookups' 0-7, so these signs come together with a DNS error.
  const bool dhcp = kind < 3;
  r.Network.Interfaces = std::vector<diagnostics::NetworkInterface>{
      {"Ethernet",
       12,
       kind < 6 ? 1380 : 1500,
       "up|broadcast|multicast|running",
       {dhcp ? "169.254.10.20/16" : "10.20." + std::to_string(computer % 250) + ".7/24",
        "fe80::1c2d:3e4f:5a6b:7c8d/64"}},
      {"Loopback Pseudo-Interface 1", 1, -1, "up|loopback|multicast|running", {"127.0.0.1/8"}}};
  const std::vector<std::string> hosts = {"app.vekcrm.example", "api.vekcrm.example"};
  r.Targets = std::vector<diagnostics::TargetDefinition>{{hosts[0]}, {hosts[1]}};
  // Three reports in ten are quick runs: they keep their HTTPS checks, but Commands stays unset.
  const bool quick = rng() % 10 < 3;
  for (const std::string& h : hosts) {
    EndpointCheck c;
    c.ID = "https-" + h;
    c.Title = "HTTPS: https://" + h + "/";
    c.Target = h;
    c.URL = "https://" + h + "/";
    c.StartedAt = generated;
    c.FinishedAt = generated;
    // The usual 80 to 479 ms. The timeout and slow branches below replace it, so it has to be set
    // before them.
    c.Duration = std::chrono::milliseconds(80 + rng() % 400);
    if (kind < 8) {
      c.Status = diagnostics::kEndpointError;
      c.Error = "HTTPS-запрос не выполнен: Get \"https://" + h + "/\": dial tcp: lookup " + h +
                ": no such host";
    } else if (kind < 14) {
      c.Status = diagnostics::kEndpointTimeout;
      c.Error = "HTTPS-запрос превысил лимит времени 10s";
      c.Duration = std::chrono::seconds(10);
    } else if (kind < 18) {
      c.Status = diagnostics::kEndpointError;
      c.Error =
          "HTTPS-запрос не выполнен: Get \"https://" + h +
          "/\": tls: failed to verify certificate: x509: certificate signed by unknown authority";
    } else if (kind < 21) {
      c.Status = diagnostics::kEndpointError;
      c.Error = "HTTPS-запрос не выполнен: Get \"https://" + h +
                "/\": proxyconnect tcp: dial tcp 10.0.0.5:3128: connect: connection refused";
    } else if (kind < 24) {
      // The server did answer, so no error text is set and the status stays at its default; only
      // the HTTP code tells of the trouble.
      c.StatusCode = 502;
    } else if (kind < 27) {
      c.StatusCode = 200;
      c.Duration = std::chrono::milliseconds(3500);
    } else {
      c.StatusCode = 200;
    }
    r.EndpointChecks.push_back(c);
  }
  if (!quick) {
    std::vector<CommandResult> commands;
    commands.push_back(Command("windows-ipconfig", "ipconfig /all", "ipconfig", {"/all"}, "",
                               Ipconfig(rng, computer), true));
    commands.push_back(Command("windows-route-print", "route print", "route", {"print"}, "",
                               RoutePrint(rng), true));
    // True in a quarter of the full runs, and then the pings to both hosts fail. It is drawn apart
    // from kind, so a report may have failed pings beside good HTTPS checks.
    const bool icmp = rng() % 4 == 0;
    for (const std::string& h : hosts) {
      commands.push_back(Command("windows-nslookup-" + h, "nslookup " + h, "nslookup", {h}, h,
                                 "Сервер:  dc1.corp.example\r\nAddress:  10.0.0.1\r\n\r\nНе "
                                 "заслуживающий доверия ответ:\r\nИмя:    " +
                                     h + "\r\nAddress:  203.0.113.17\r\n",
                                 true));
      commands.push_back(Command("windows-ping-" + h, "ping " + h, "ping", {"-n", "4", h}, h,
                                 Ping(rng, h, !icmp), !icmp));
      commands.push_back(Command("windows-tracert-" + h, "tracert " + h, "tracert",
                                 {"-d", "-w", "1000", h}, h, Tracert(rng, h), true));
    }
    r.Commands = std::move(commands);
  }
  return r;
}

// Fills the store through the upload path: insert (group commits shared by the threads), then
// the index from the parsed report.
bool Generate(const std::string& path, int64_t count) {
  // Two handles on the same database file: the store takes the report bodies, and the console
  // store takes the index rows that are written through ConsoleIndex.
  auto store = ingest::Store::Open(path);
  if (!store) {
    std::fprintf(stderr, "console_bench: %s\n", store.error().Message().c_str());
    return false;
  }
  auto console = ingest::console::OpenSQLiteConsoleStore(path);
  if (!console) {
    std::fprintf(stderr, "console_bench: %s\n", console.error().Message().c_str());
    return false;
  }
  ingest::console::ConsoleIndex index(**console);
  const Time now = platform::Now();
  const int64_t span = 8 * 24 * 3600;  // eight days, so the week's chart is full
  // Hands each report number to exactly one thread. The threads finish in no fixed order, so the
  // stored ids need not follow n.
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&](int seed) {
    // The seeds are fixed, but the threads race for the numbers, so a report's random parts may
    // differ between two generations while its code stays the same.
    std::mt19937 rng(static_cast<unsigned>(seed));
    for (;;) {
      const int64_t n = next.fetch_add(1);
      if (n >= count || failed.load()) return;
      // Multiplying before dividing keeps the integer division from giving 0. With 100,000 reports
      // over 691,200 seconds they are 6.912 s apart, and report 50,000 falls exactly four days
      // after the first. The second field is a whole number of microseconds in nanoseconds, below
      // one second.
      const Time at{now.unix_seconds - span + n * span / count,
                    static_cast<int32_t>(rng() % 1000000) * 1000};
      // The one largest report goes in the middle of the range, so reports surround it in time on
      // both sides. Its own code is kept, for main to find it by.
      Report r = n == count / 2 ? bench::LargeReport() : MakeReport(rng, n, at);
      if (n == count / 2) r.Host.Hostname = "БУХ-01";
      const std::string body = diagnostics::MarshalReport(r, false);
      auto id = (*store)->Insert(r.DiagnosticID, at, "198.51.100.7:50000", body);
      // The two results read in opposite ways: Insert's is false on failure, Stored's is true on
      // failure. The id has to be tested first because Stored is given its value.
      if (!id || index.Stored(*id, r.DiagnosticID, at, body)) {
        // The other threads see this before their next report and stop too. Reports already
        // inserted stay in the file, and main then writes no mark for it.
        failed = true;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back(worker, i + 1);
  // The workers hold references to this function's locals, so they all have to end before it
  // returns.
  for (auto& t : threads) t.join();
  return !failed.load();
}

// The percentiles cover the timed runs; the status and size are those of the last answer, printed
// so that an error page is not mistaken for a fast one.
struct Timing {
  double p50_ms = 0, p99_ms = 0;
  int status = 0;
  size_t bytes = 0;
};

// A session of the benchmark's account, made as a sign-in makes one (without the password
// check, which is not what is measured): the session cookie's value.
std::optional<std::string> OpenBenchSession(ingest::console::ConsoleStore& store) {
  auto creds = store.FindAccount("bench");
  // The first test is for a failed read, the second for a missing account. Callers add the account
  // beforehand.
  if (!creds || !*creds) return std::nullopt;
  std::string token = ingest::console::NewToken();
  // The store is given the token's hash, while the token itself goes back to the caller for the
  // cookie. A true result here means that the session was not saved.
  if (store.AddSession(ingest::console::TokenHash(token), (*creds)->id, platform::Now())) {
    return std::nullopt;
  }
  return token;
}

// Sends the same request runs + 3 times, one after another, straight to the console's handler, so
// no network or TLS time is counted. It needs at least one run, since the percentiles are read
// from the sorted times.
Timing Measure(ingest::console::Console& console, const ingest::Request& request, int runs) {
  std::vector<double> ms;
  Timing t;
  for (int i = 0; i < runs + 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ingest::Answer a = console.Handle(request);
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i >= 3) ms.push_back(took);  // the first runs warm the page cache
    t.status = a.status;
    t.bytes = a.body.size();
  }
  std::sort(ms.begin(), ms.end());
  // With 200 runs these are the sorted times at index 100 and at index 198, the second slowest.
  t.p50_ms = ms[ms.size() / 2];
  t.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return t;
}

// The findings of an index row, in the usual shares of bench reports.
std::vector<ingest::console::FindingMark> MarksOf(int kind, std::mt19937& rng) {
  // The limits are those of MakeReport's kind, so index rows made without a report body have the
  // same shares of failures as the generated reports.
  std::vector<ingest::console::FindingMark> m;
  if (kind < 8) {
    m.push_back({"dns-failure", 0});
  } else if (kind < 14) {
    m.push_back({"https-timeout", 0});
  } else if (kind < 18) {
    m.push_back({"tls-interception", 0});
  } else if (kind < 21) {
    m.push_back({"proxy-unreachable", 0});
  } else if (kind < 24) {
    m.push_back({"server-error", 1});
  } else if (kind < 27) {
    m.push_back({"slow-https", 1});
  } else {
    m.push_back({"all-reachable", 2});
  }
  if (rng() % 4 == 0) m.push_back({"icmp-blocked", 2});
  return m;
}

// Takes its own copy to sort, so the caller's times keep their order and can be passed again. For
// the 40 detection times, p = 99 gives index 39, the slowest of them, and p = 50 gives index 20.
double Percentile(std::vector<double> ms, int p) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * static_cast<size_t>(p) / 100)];
}

// The overview and the incidents over an index of `count` reports spread over the 90 days
// reports are kept by default, the last of them an outage of server-error on 40 computers:
// index rows alone (no report bodies), in `path`, made afresh. Prints its rows.
int RetentionRows(const std::string& path, int64_t count, int runs) {
  using namespace ingest::console;
  // SQLite keeps its write-ahead log and shared memory in files beside the database. They have to
  // go with it, or the new database could meet the log of the removed one. A file that does not
  // exist is no error here.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto store = ingest::Store::Open(path);
  if (!store) return 1;
  auto cs = OpenSQLiteConsoleStore(path);
  if (!cs) return 1;
  ConsoleStore& console_store = **cs;
  const Time now = platform::Now();
  const int64_t span = 90 * 24 * 3600;
  // One thread and a fixed seed: the computers and findings repeat from run to run, and only the
  // times move with the clock.
  std::mt19937 rng(7);
  std::vector<IndexEntry> batch;
  // Builds a row from its number alone. The ids start at 1 and the code is the number in hex, so
  // row 0 is report 1 with code VEK-20251103-00000000.
  auto entry = [&](int64_t n, Time at, std::string computer, std::vector<FindingMark> marks) {
    IndexEntry e;
    e.report_id = n + 1;
    char code[32];
    std::snprintf(code, sizeof code, "VEK-20251103-%08llX", static_cast<unsigned long long>(n));
    e.diagnostic_id = code;
    e.code_key = ingest::CodeKey(code);
    e.received_at = at;
    e.computer = std::move(computer);
    e.user = "CORP\\user";
    e.platform = "windows/amd64";
    e.findings = std::move(marks);
    return e;
  };
  const int64_t outage = 40;
  for (int64_t n = 0; n < count - outage; ++n) {
    // Scaling by an hour less than the span keeps every background row at least an hour old, so
    // all of them come before the outage. With 100,000 reports they are 77.724 s apart, and the
    // last one is about 6,787 s old.
    const Time at{now.unix_seconds - span + n * (span - 3600) / count, 0};
    batch.push_back(entry(n, at, "WS-" + std::to_string(rng() % kComputers),
                          MarksOf(static_cast<int>(rng() % 100), rng)));
    // The second condition writes out the last batch, which may be short: 99,960 background rows
    // make 99 batches of 1000 and one of 960.
    if (batch.size() == 1000 || n + 1 == count - outage) {
      if (!console_store.IndexReports(batch)) return 1;
      batch.clear();
    }
  }
  // The outage, one report at a time as the upload path writes them, each weighed.
  IncidentWatch watch(console_store, IncidentRule{});
  std::vector<double> detect_ms;
  for (int64_t i = 0; i < outage; ++i) {
    // One report every 30 s, from 1800 s to 630 s before now, each from a different computer.
    const Time at{now.unix_seconds - 1800 + i * 30, 0};
    IndexEntry e =
        entry(count - outage + i, at, "OFFICE-" + std::to_string(i), {{"server-error", 1}});
    // Written before the clock starts, so the figure is the cost of weighing a report against the
    // index and not of the row's own write.
    if (!console_store.IndexReport(e)) return 1;
    const auto start = std::chrono::steady_clock::now();
    // A true result is an error here, unlike that of IndexReport above.
    if (watch.Indexed(std::span<const IndexEntry>(&e, 1))) return 1;
    detect_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  // Checks that the timing was of the intended case: the 40 outage reports opened one incident and
  // the random background opened none. A failed query is reported as 0 incidents.
  auto open = console_store.Incidents(Time{253402300799, 0}, 10);
  if (!open || open->size() != 1) {
    std::fprintf(stderr, "console_bench: the outage opened %zu incidents\n",
                 open ? open->size() : size_t{0});
    return 1;
  }
  std::printf(
      "| console incident detection per indexed report, %lld reports over 90 days | "
      "%.2f ms p99 (p50 %.2f) | | | |\n",
      static_cast<long long>(count), Percentile(detect_ms, 99), Percentile(detect_ms, 50));
  // The findings' counts of a window: an empty one, a day, a week.
  for (auto [what, hours] :
       {std::pair{"empty window", 0}, std::pair{"24 h", 24}, std::pair{"7 days", 24 * 7}}) {
    std::vector<double> ms;
    // The empty window starts an hour after now, later than any row, which leaves the bare cost of
    // the query to compare the other two with.
    const Time from = hours == 0 ? platform::Add(now, platform::kHour)
                                 : platform::Add(now, -hours * platform::kHour);
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto top = console_store.TopFindings(from, 12);
      if (!top) return 1;
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::printf(
        "| console top findings, %s, %lld reports over 90 days | %.3f ms p99 (p50 "
        "%.3f) | | | cost by window |\n",
        what, static_cast<long long>(count), Percentile(ms, 99), Percentile(ms, 50));
  }
  // A failed lookup counts as a missing account. The result of adding it is not looked at because
  // OpenBenchSession looks the account up again and gives no session without it.
  if (!console_store.FindAccount("bench").value_or(std::nullopt)) {
    (void)console_store.AddAccount("bench", "$argon2id$unused", platform::Now());
  }
  ConsoleOptions options;
  // A zone that cannot be found falls back to the default one, and the measurement goes on.
  options.zone = Zone::Find("Europe/Moscow").value_or(Zone());
  Console console(**store, console_store, options);
  const std::optional<std::string> session = OpenBenchSession(console_store);
  if (!session) return 1;
  for (const char* target : {"/support/overview", "/support/overview?window=168"}) {
    ingest::Request r;
    r.method = "GET";
    r.target = target;
    // The path goes without the query, so it is the same for both targets; the window is in the
    // target alone.
    r.path = "/support/overview";
    r.fields = {{"Cookie", std::string(kSessionCookie) + "=" + *session}};
    r.client = "127.0.0.1";
    const Timing t = Measure(console, r, runs);
    std::printf(
        "| console %s (with an open incident), %lld reports over 90 days | %.2f ms p99 "
        "(p50 %.2f, %d, %zu B) | | | aim p99 <= 50 ms |\n",
        target, static_cast<long long>(count), t.p99_ms, t.p50_ms, t.status, t.bytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string db, reports_text, runs_text;
  platform::flags::FlagSet flags("console_bench");
  flags.String("db", &db, "", "database file (made when missing)");
  flags.String("reports", &reports_text, "100000", "reports to generate");
  flags.String("runs", &runs_text, "200", "requests per page");
  std::string retention_db;
  flags.String("retention-db", &retention_db, "",
               "also measure the overview and incident detection over index rows spread over "
               "90 days, in this file (made afresh)");
  bool retention_only = false;
  flags.Bool("retention-only", &retention_only, false,
             "only the rows of -retention-db (no report bodies to generate)");
  auto parsed = flags.Parse(args);
  if (parsed.stop || db.empty()) {
    std::fputs(parsed.output.c_str(), stderr);
    return 2;
  }
  const int64_t count = std::stoll(reports_text);
  const int runs = std::stoi(runs_text);
  if (!retention_db.empty()) {
    // A failure ends the run, and so does success under -retention-only. Without -retention-db
    // that flag has no effect, and the pages below are measured.
    if (int rc = RetentionRows(retention_db, count, runs); rc != 0 || retention_only) return rc;
  }
  // The mark names the generator's layout too: a database of an older one is made again.
  const std::string done_mark = db + ".complete-busy-" + std::to_string(count);
  // The mark is written only after Generate succeeds, so a database left half made by a stopped
  // run has no mark for its count and is made again. The count is part of the name: a -reports
  // value not used before makes a new database.
  if (!std::filesystem::exists(done_mark)) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    const auto start = std::chrono::steady_clock::now();
    if (!Generate(db, count)) return 1;
    std::fprintf(stderr, "console_bench: generated %lld reports in %.0f s\n",
                 static_cast<long long>(count),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Only the file's existence counts, so it stays empty. If it cannot be created, this run goes
    // on and the next one generates again.
    std::FILE* f = std::fopen(done_mark.c_str(), "w");
    if (f != nullptr) std::fclose(f);
  }
  // Generate has closed its own handles by now, so the pages are measured on a newly opened
  // database whether it was just made or kept.
  auto store = ingest::Store::Open(db);
  auto console_store = ingest::console::OpenSQLiteConsoleStore(db);
  if (!store || !console_store) {
    std::fprintf(stderr, "console_bench: cannot open %s\n", db.c_str());
    return 1;
  }
  // A kept database already has the account from its first run.
  if (!(*console_store)->FindAccount("bench").value_or(std::nullopt)) {
    (void)(*console_store)->AddAccount("bench", "$argon2id$unused", platform::Now());
  }
  ingest::console::Console console(**store, **console_store, {});
  const std::optional<std::string> session = OpenBenchSession(**console_store);
  if (!session) {
    std::fprintf(stderr, "console_bench: cannot open a session of the bench account\n");
    return 1;
  }
  const std::string& token = *session;
  const std::string cookie = std::string(ingest::console::kSessionCookie) + "=" + token;
  // Derived from the session's token, so it belongs to the cookie above; the posted forms carry
  // both.
  const std::string csrf = ingest::console::CsrfToken(token);

  // The largest report and a typical one (the newest), by their ids.
  ingest::console::SearchQuery q;
  // Codes are looked up by their key, the form in which they are indexed, not by the text as
  // printed.
  q.code_key = ingest::CodeKey(kLargestCode);
  auto largest = (*console_store)->Search(q);
  auto newest = (*console_store)->Search({});
  // Each result is tested before its rows are read, and both need a first row because their ids
  // are taken below.
  if (!largest || largest->rows.empty() || !newest || newest->rows.empty()) {
    std::fprintf(stderr, "console_bench: the generated reports are not indexed\n");
    return 1;
  }
  const int64_t large_id = largest->rows.front().report_id;
  const int64_t typical_id = newest->rows.front().report_id;
  // The newest report's code dictated a character short, and with two neighbours swapped and
  // a wrong digit: no report has either, and the page offers the codes near them.
  const std::string typical_code = newest->rows.front().diagnostic_id;
  const std::string short_code = typical_code.substr(0, typical_code.size() - 1);
  std::string slipped_code = typical_code;
  // Positions 13 and 14 are the first two digits after "VEK-20251103-". From VEK-20251103-AE3779B1
  // this and the next line make VEK-20251103-EA3779B7, while the short code is
  // VEK-20251103-AE3779B.
  std::swap(slipped_code[13], slipped_code[14]);
  // A final 7 becomes 8 and any other digit becomes 7, so the last digit is sure to change.
  slipped_code.back() = slipped_code.back() == '7' ? '8' : '7';
  // The name is folded before the lookup, and the limit of 1000 leaves room for the 500 reports of
  // the default count. At least two are needed, since the comparison page takes a pair.
  auto busy = (*console_store)->SameComputer(ingest::console::FoldCase(kBusyComputer), 1000);
  if (!busy || busy->size() < 2) {
    std::fprintf(stderr, "console_bench: the busy computer's reports are not indexed\n");
    return 1;
  }
  const std::string busy_page =
      "/support/reports/" + std::to_string(busy->front().report_id) + "/computer";
  // The oldest and the newest of the strip's reports.
  const size_t strip = std::min(busy->size(), ingest::console::kComputerReports);
  const std::string busy_compare = busy_page +
                                   "?a=" + std::to_string((*busy)[strip - 1].report_id) +
                                   "&b=" + std::to_string(busy->front().report_id);
  std::fprintf(stderr, "console_bench: the busy computer has %zu reports\n", busy->size());

  auto get = [&](std::string target) {
    ingest::Request r;
    r.method = "GET";
    r.target = std::move(target);
    // Without a "?" find gives npos, and substr then takes the whole target.
    r.path = r.target.substr(0, r.target.find('?'));
    r.fields = {{"Cookie", cookie}};
    r.client = "127.0.0.1";
    return r;
  };
  // Starts from get for the cookie and client. The fields go into the body as they are, so the
  // caller has to encode values that are not plain ASCII.
  auto post = [&](std::string fields) {
    ingest::Request r = get("/support/search");
    r.method = "POST";
    r.fields.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.body = "csrf=" + csrf + "&" + fields;
    return r;
  };
  // A search with text is posted once (saved, answered 303); its page is the GET of its own
  // address, as Back, reload and the next page ask for it.
  auto saved = [&](std::string fields) {
    // This request is outside Measure, so saving a search does not count in its row. Without a
    // Location the row would measure the list page instead, and the message on stderr tells of it.
    const ingest::Answer a = console.Handle(post(std::move(fields)));
    for (const ingest::Field& f : a.fields) {
      if (f.name == "Location") return get(f.value);
    }
    std::fprintf(stderr, "console_bench: a search was not saved (%d)\n", a.status);
    return get("/support/");
  };
  // Measured before the table is built, because its rows point to these two results.
  const Timing typical_json = Measure(
      console, get("/support/reports/" + std::to_string(typical_id) + "/report.json"), runs);
  const Timing large_json =
      Measure(console, get("/support/reports/" + std::to_string(large_id) + "/report.json"), runs);
  struct Row {
    const char* what;
    ingest::Request request;
    // Points to one of the two JSON timings above, which have to outlive the rows.
    const Timing* peer;
    const char* peer_name;
  };
  // The saved searches are posted while this list is built, before the first row is timed. The
  // search by code is posted anew in each run, with the prefix in lower case and a space for the
  // first dash, as a person may type it. The 500 reports named in a label hold for the default
  // count.
  const std::vector<Row> rows = {
      {"list page (newest 50)", get("/support/"), &typical_json, "a typical report's JSON"},
      {"search by code (opens the report)",
       post("code=" + ingest::console::URLEncode("vek " + std::string(kLargestCode).substr(4))),
       &typical_json, "a typical report's JSON"},
      {"search by a code one character short (near codes of 14 days)",
       saved("code=" + ingest::console::URLEncode(short_code)), &typical_json,
       "a typical report's JSON"},
      {"search by a code two edits off (near codes of 14 days)",
       saved("code=" + ingest::console::URLEncode(slipped_code)), &typical_json,
       "a typical report's JSON"},
      {"search by computer, common (\"ws-1\")", saved("computer=ws-1"), &typical_json,
       "a typical report's JSON"},
      {"search by computer, one of 4000 (\"бух-3996\")",
       saved("computer=" + ingest::console::URLEncode("бух-3996")), &typical_json,
       "a typical report's JSON"},
      {"search by user (\"user17\")", saved("user=user17"), &typical_json,
       "a typical report's JSON"},
      {"search by finding, rare (dhcp-failed)", get("/support/?finding=dhcp-failed"), &typical_json,
       "a typical report's JSON"},
      {"search by finding and date range", get("/support/?finding=https-timeout&hours=24"),
       &typical_json, "a typical report's JSON"},
      {"overview (7-day chart, 24 h findings)", get("/support/overview"), &typical_json,
       "a typical report's JSON"},
      {"report page, typical report", get("/support/reports/" + std::to_string(typical_id)),
       &typical_json, "its JSON"},
      {"report page, largest report (8 x 2 x 128 KiB)",
       get("/support/reports/" + std::to_string(large_id)), &large_json, "its JSON"},
      {"computer page, a computer of 500 reports (strip of 200)", get(busy_page), &typical_json,
       "a typical report's JSON"},
      {"computer page comparing the strip's oldest and newest", get(busy_compare), &typical_json,
       "a typical report's JSON"},
      {"history (the account's newest 200 entries)", get("/support/history"), &typical_json,
       "a typical report's JSON"},
  };
  for (const Row& row : rows) {
    const Timing t = Measure(console, row.request, runs);
    // The last figure divides the page's p99 by its peer's; the floor of 0.001 ms keeps the
    // division from zero.
    std::printf(
        "| console %s, %lld reports, p99 server side | %.2f ms (p50 %.2f, %d, %zu B) | %s %.2f "
        "ms p99 | %.1f x the JSON | aim < 50 ms |\n",
        row.what, static_cast<long long>(count), t.p99_ms, t.p50_ms, t.status, t.bytes,
        row.peer_name, row.peer->p99_ms, t.p99_ms / std::max(row.peer->p99_ms, 1e-3));
  }
  return 0;
}
