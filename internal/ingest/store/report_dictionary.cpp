// The built-in dictionary, a report in the agent's own form, apart from the codec itself, which
// needs nothing of the agent.
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/configs/configs.h"
#include "internal/app/diagnostics/probes.h"
#include "internal/app/diagnostics/report.h"
#include "internal/ingest/store/report_codec.h"
#include "internal/platform/sysinfo/sysinfo.h"

namespace vek::ingest {

namespace {

// The fixed phrases of the Windows tools' output the agent captures, in the Russian and English
// editions of Windows, with the tools' own line ends. The values in them are placeholders.
constexpr std::string_view kIpconfigOutput =
    "\r\nНастройка протокола IP для Windows\r\n\r\n"
    "   Имя компьютера  . . . . . . . . . : WS-\r\n"
    "   Основной DNS-суффикс  . . . . . . : \r\n"
    "   Тип узла. . . . . . . . . . . . . : Гибридный\r\n"
    "   IP-маршрутизация включена . . . . : Нет\r\n"
    "   WINS-прокси включен . . . . . . . : Нет\r\n"
    "   Порядок просмотра суффиксов DNS . : \r\n\r\n"
    "Адаптер Ethernet Ethernet:\r\n\r\n"
    "   DNS-суффикс подключения . . . . . : \r\n"
    "   Описание. . . . . . . . . . . . . : Intel(R) Ethernet Connection\r\n"
    "   Физический адрес. . . . . . . . . : 00-00-00-00-00-00\r\n"
    "   DHCP включен. . . . . . . . . . . : Да\r\n"
    "   Автонастройка включена. . . . . . : Да\r\n"
    "   Локальный IPv6-адрес канала . . . : fe80::%12(Основной)\r\n"
    "   IPv4-адрес. . . . . . . . . . . . : 10.0.0.1(Основной)\r\n"
    "   Маска подсети . . . . . . . . . . : 255.255.255.0\r\n"
    "   Аренда получена. . . . . . . . . . : 3 ноября 2025 г. 9:00:00\r\n"
    "   Срок аренды истекает. . . . . . . . . . : 4 ноября 2025 г. 9:00:00\r\n"
    "   Основной шлюз. . . . . . . . . : 10.0.0.1\r\n"
    "   DHCP-сервер. . . . . . . . . . . : 10.0.0.1\r\n"
    "   IAID DHCPv6 . . . . . . . . . . . : \r\n"
    "   DUID клиента DHCPv6 . . . . . . . : 00-01-00-01-\r\n"
    "   DNS-серверы. . . . . . . . . . . : 10.0.0.1\r\n"
    "   NetBios через TCP/IP. . . . . . . . : Включен\r\n\r\n"
    "Адаптер беспроводной локальной сети Беспроводная сеть:\r\n\r\n"
    "   Состояние среды. . . . . . . . : Среда передачи недоступна.\r\n\r\n"
    "Адаптер туннельного подключения \r\n\r\n"
    "Windows IP Configuration\r\n\r\n"
    "   Host Name . . . . . . . . . . . . : WS-\r\n"
    "   Primary Dns Suffix  . . . . . . . : \r\n"
    "   Node Type . . . . . . . . . . . . : Hybrid\r\n"
    "   IP Routing Enabled. . . . . . . . : No\r\n"
    "   WINS Proxy Enabled. . . . . . . . : No\r\n\r\n"
    "Ethernet adapter Ethernet:\r\n\r\n"
    "   Connection-specific DNS Suffix  . : \r\n"
    "   Description . . . . . . . . . . . : \r\n"
    "   Physical Address. . . . . . . . . : \r\n"
    "   DHCP Enabled. . . . . . . . . . . : Yes\r\n"
    "   Autoconfiguration Enabled . . . . : Yes\r\n"
    "   Link-local IPv6 Address . . . . . : fe80::(Preferred)\r\n"
    "   IPv4 Address. . . . . . . . . . . : 10.0.0.1(Preferred)\r\n"
    "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
    "   Lease Obtained. . . . . . . . . . : \r\n"
    "   Lease Expires . . . . . . . . . . : \r\n"
    "   Default Gateway . . . . . . . . . : \r\n"
    "   DHCP Server . . . . . . . . . . . : \r\n"
    "   DNS Servers . . . . . . . . . . . : \r\n"
    "   NetBIOS over Tcpip. . . . . . . . : Enabled\r\n\r\n"
    "Wireless LAN adapter Wi-Fi:\r\n\r\n"
    "   Media State . . . . . . . . . . . : Media disconnected\r\n";

// zstd matches exact bytes, so the column spacing, the rulers and the line ends count as much as
// the words: one changed space cuts a long match in two. The rows of addresses stand only once,
// under the Russian headings, since their numbers do not depend on the language; the English part
// adds just its headings.
constexpr std::string_view kRouteOutput =
    "===========================================================================\r\n"
    "Список интерфейсов\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n\r\n"
    "IPv4 таблица маршрута\r\n"
    "===========================================================================\r\n"
    "Активные маршруты:\r\n"
    "Сетевой адрес           Маска сети      Адрес шлюза       Интерфейс  Метрика\r\n"
    "          0.0.0.0          0.0.0.0       10.0.0.1      10.0.0.1     25\r\n"
    "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
    "        127.0.0.1  255.255.255.255         On-link         127.0.0.1    331\r\n"
    "  127.255.255.255  255.255.255.255         On-link         127.0.0.1    331\r\n"
    "        224.0.0.0        240.0.0.0         On-link         127.0.0.1    331\r\n"
    "  255.255.255.255  255.255.255.255         On-link         127.0.0.1    331\r\n"
    "===========================================================================\r\n"
    "Постоянные маршруты:\r\n"
    "  Отсутствует\r\n\r\n"
    "IPv6 таблица маршрута\r\n"
    "===========================================================================\r\n"
    "Interface List\r\n"
    "IPv4 Route Table\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n\r\n"
    "IPv6 Route Table\r\n";

// Labels stop where the value that varies would begin, as after "Name:" and its spaces. A made-up
// host name there would take up room and match nothing. The found, not found and timed out answers
// are all present, though a single query would not print them together.
constexpr std::string_view kNslookupOutput =
    "Сервер:  \r\nAddress:  10.0.0.1\r\n\r\n"
    "Не заслуживающий доверия ответ:\r\nИмя:     \r\nAddresses:  \r\n\r\n"
    "*** UnKnown не удалось найти : Non-existent domain\r\n"
    "*** Превышено время ожидания запроса к серверу UnKnown.\r\n"
    "Server:  \r\nNon-authoritative answer:\r\nName:    \r\n";

// A collection of phrases rather than a believable run: replies, a timeout, an unreachable host
// and an unknown name stand side by side, while the statistics still say 4 sent and 4 received.
// Only the wording matters, because a report borrows whichever pieces it needs.
constexpr std::string_view kPingOutput =
    "\r\nОбмен пакетами с  [10.0.0.1] с 32 байтами данных:\r\n"
    "Ответ от 10.0.0.1: число байт=32 время=12мс TTL=57\r\n"
    "Превышен интервал ожидания для запроса.\r\n"
    "Заданный узел недоступен.\r\n\r\n"
    "Статистика Ping для 10.0.0.1:\r\n"
    "    Пакетов: отправлено = 4, получено = 4, потеряно = 0\r\n"
    "    (0% потерь)\r\n"
    "Приблизительное время приема-передачи в мс:\r\n"
    "    Минимальное = 12мсек, Максимальное = 14 мсек, Среднее = 13 мсек\r\n"
    "При проверке связи не удалось обнаружить узел . Проверьте имя узла и повторите попытку.\r\n"
    "\r\nPinging  [10.0.0.1] with 32 bytes of data:\r\n"
    "Reply from 10.0.0.1: bytes=32 time=12ms TTL=57\r\n"
    "Request timed out.\r\n\r\n"
    "Ping statistics for 10.0.0.1:\r\n"
    "    Packets: Sent = 4, Received = 4, Lost = 0 (0% loss),\r\n"
    "Approximate round trip times in milli-seconds:\r\n"
    "    Minimum = 12ms, Maximum = 14ms, Average = 13ms\r\n";

// One hop that answers and one that does not are enough for each language. A match can be taken
// from the dictionary again and again, so a trace of 30 hops gains nothing from more sample lines.
constexpr std::string_view kTracertOutput =
    "\r\nТрассировка маршрута к  [10.0.0.1]\r\n"
    "с максимальным числом прыжков 30:\r\n\r\n"
    "  1    <1 мс    <1 мс    <1 мс  10.0.0.1 \r\n"
    "  2     *        *        *     Превышен интервал ожидания для запроса.\r\n\r\n"
    "Трассировка завершена.\r\n"
    "\r\nTracing route to  [10.0.0.1]\r\n"
    "over a maximum of 30 hops:\r\n\r\n"
    "  1    <1 ms    <1 ms    <1 ms  10.0.0.1 \r\n"
    "  2     *        *        *     Request timed out.\r\n\r\n"
    "Trace complete.\r\n";

// Compares the whole command name exactly, so a path or another letter case finds no sample. An
// unknown command gives an empty view, which leaves that result's Stdout empty. The other views
// point at constants that live as long as the program, so the caller may keep them.
std::string_view SampleOutput(std::string_view command) {
  if (command == "ipconfig.exe") return kIpconfigOutput;
  if (command == "route.exe") return kRouteOutput;
  if (command == "nslookup.exe") return kNslookupOutput;
  if (command == "ping.exe") return kPingOutput;
  if (command == "tracert.exe") return kTracertOutput;
  return {};
}

}  // namespace

// Fills in a Report and marshals it twice, so member names, their order and the JSON escapes come
// from MarshalReport and not from a copy kept by hand. The text's digest is its name in the
// database. Changing any value below therefore makes a new dictionary, and rows written with the
// old one still need the old one.
std::string BuiltinReportDictionary() {
  using namespace diagnostics;
  Report r;
  r.SchemaVersion = kSchemaVersion;
  r.DiagnosticID = "VEK-20250101-00000000";
  // A constant and not the clock: the start and finish times below copy it, and a moving value
  // would give the dictionary another digest on every start.
  r.GeneratedAt = platform::Time{1735689600, 0};
  // The compiler version becomes part of the text, so programs in which it differs have
  // dictionaries with different digests.
  r.Runtime = {"windows", "amd64", platform::sysinfo::CompilerVersion() + ", C++23", 8, 0};
  r.Host.Hostname = "WS-";
  // S-1-5-21- begins the SIDs of Windows local and domain accounts, and the numbers after it
  // differ, so the sample ends there. The lone backslash stands between the domain and the account
  // name, and JSON writes it doubled.
  r.User = {"\\", "S-1-5-21-", "S-1-5-21-"};
  // The entries show different states: the Wi-Fi one is neither up nor running and has an empty
  // address list, so that form is in the text as well.
  r.Network.Interfaces = {
      {"Loopback Pseudo-Interface 1",
       1,
       -1,
       "up|loopback|multicast|running",
       {"::1/128", "127.0.0.1/8"}},
      {"Ethernet", 2, 1500, "up|broadcast|multicast|running", {"fe80::/64", "10.0.0.1/24"}},
      {"Wi-Fi", 3, 1500, "broadcast|multicast", {}},
  };
  const std::vector<std::string> targets = configs::DefaultTargets();
  // Targets holds no list until emplace makes one, and the push_back through -> below needs it
  // there. Commands is prepared the same way.
  r.Targets.emplace();
  for (const std::string& t : targets) {
    r.Targets->push_back({t});
    // One check is pushed in three states, changing only what differs between them, so two targets
    // give six entries. Each state thus stands in the text with its full set of members around it.
    EndpointCheck c;
    c.ID = "https-" + t;
    c.Title = "HTTPS: https://" + t + "/";
    c.Target = t;
    c.URL = "https://" + t + "/";
    c.Status = kEndpointError;
    // Ends at the colon, where the cause would follow, as that part changes from one failure to
    // the next.
    c.Error = "HTTPS-запрос не выполнен: ";
    c.StartedAt = r.GeneratedAt;
    c.FinishedAt = r.GeneratedAt;
    // push_back copies c here, so the changes that follow do not reach the entry already in the
    // list.
    r.EndpointChecks.push_back(c);
    c.Status = kEndpointTimeout;
    c.Error = "HTTPS-запрос превысил лимит времени ";
    r.EndpointChecks.push_back(c);
    c.Status = kEndpointOK;
    c.StatusCode = 200;
    // c still holds the timeout text from the second entry, which a successful check must not
    // show.
    c.Error.clear();
    r.EndpointChecks.push_back(std::move(c));
  }
  r.Commands.emplace();
  // The ids, titles and arguments come from the probe list itself, so a changed probe changes the
  // dictionary with no edit here. Probes with an empty Target belong to no single target. The
  // front() call below is reached only for a probe that names one, so the target list must not be
  // empty then.
  for (const CommandProbe& p : platformCommandProbes(targets)) {
    CommandResult c;
    c.ID = p.ID;
    c.Title = p.Title;
    c.Target = p.Target;
    c.Command = p.Command;
    c.Args = p.Args;
    c.Status = kCommandOK;
    // One target's outputs are enough: the second target's would repeat them.
    if (p.Target.empty() || p.Target == targets.front()) c.Stdout = SampleOutput(p.Command);
    c.StartedAt = r.GeneratedAt;
    c.FinishedAt = r.GeneratedAt;
    r.Commands->push_back(std::move(c));
  }
  // Indented first: zstd finds the nearest match soonest at the dictionary's end, and the
  // uploads the service takes are compact.
  return MarshalReport(r, true) + "\n" + MarshalReport(r, false);
}

}  // namespace vek::ingest
