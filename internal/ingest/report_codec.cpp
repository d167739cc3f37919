/*
 * Compresses report bodies for storage and restores them, using zstd with shared dictionaries.
 * BuiltinReportDictionary makes dictionary text from a sample report, and AddDictionary loads such
 * text under an id. Encode returns the bytes together with the codec and dictionary id that Decode
 * later needs, so these must be stored with the bytes, along with the body's original size. A
 * dictionary has to be loaded before any report that names it is decoded. Codec calls may run on
 * several threads: a shared mutex guards the dictionaries, compression contexts come from a pool,
 * and each thread has its own decompression context.
 */
#include "internal/ingest/report_codec.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <shared_mutex>
#include <utility>
#include <vector>

#include "internal/app/configs/configs.h"
#include "internal/app/diagnostics/probes.h"
#include "internal/app/diagnostics/report.h"
#include "internal/platform/sysinfo/sysinfo.h"

namespace vek::ingest {

using platform::Error;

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

constexpr std::string_view kNslookupOutput =
    "Сервер:  \r\nAddress:  10.0.0.1\r\n\r\n"
    "Не заслуживающий доверия ответ:\r\nИмя:     \r\nAddresses:  \r\n\r\n"
    "*** UnKnown не удалось найти : Non-existent domain\r\n"
    "*** Превышено время ожидания запроса к серверу UnKnown.\r\n"
    "Server:  \r\nNon-authoritative answer:\r\nName:    \r\n";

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

// A command without a sample gets an empty view, so its entry in the dictionary report has no
// output.
std::string_view SampleOutput(std::string_view command) {
  if (command == "ipconfig.exe") return kIpconfigOutput;
  if (command == "route.exe") return kRouteOutput;
  if (command == "nslookup.exe") return kNslookupOutput;
  if (command == "ping.exe") return kPingOutput;
  if (command == "tracert.exe") return kTracertOutput;
  return {};
}

}  // namespace

// Fills a sample report and serializes it with MarshalReport, so the dictionary holds the key
// names, order and punctuation that function writes. The text also depends on the compiler
// version, the default targets and the command probes, so a change in any of them, or in the
// samples above, yields a different dictionary. Reports already compressed still need the exact
// bytes they were written with.
std::string BuiltinReportDictionary() {
  using namespace diagnostics;
  Report r;
  r.SchemaVersion = kSchemaVersion;
  r.DiagnosticID = "VEK-20250101-00000000";
  // 2025-01-01 00:00 UTC, the date in the diagnostic id above. Using a fixed time instead of the
  // clock keeps the text the same from run to run.
  r.GeneratedAt = platform::Time{1735689600, 0};
  r.Runtime = {"windows", "amd64", platform::sysinfo::CompilerVersion() + ", C++23", 8, 0};
  r.Host.Hostname = "WS-";
  r.User = {"\\", "S-1-5-21-", "S-1-5-21-"};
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
  r.Targets.emplace();
  // Each target contributes three checks, one per outcome: error, timeout and success. The same
  // object is changed and added again, so the fields not touched in between repeat exactly.
  for (const std::string& t : targets) {
    r.Targets->push_back({t});
    EndpointCheck c;
    c.ID = "https-" + t;
    c.Title = "HTTPS: https://" + t + "/";
    c.Target = t;
    c.URL = "https://" + t + "/";
    c.Status = kEndpointError;
    c.Error = "HTTPS-запрос не выполнен: ";
    c.StartedAt = r.GeneratedAt;
    c.FinishedAt = r.GeneratedAt;
    r.EndpointChecks.push_back(c);
    c.Status = kEndpointTimeout;
    c.Error = "HTTPS-запрос превысил лимит времени ";
    r.EndpointChecks.push_back(c);
    c.Status = kEndpointOK;
    c.StatusCode = 200;
    // Without this the successful check would carry the timeout's text.
    c.Error.clear();
    r.EndpointChecks.push_back(std::move(c));
  }
  r.Commands.emplace();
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

// The SHA-256 of the content as 64 lowercase hex digits, which tells dictionaries apart by their
// bytes.
std::string DictionaryDigest(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte goes first: 0xa7 gives 10 and 7, hence "a7".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

namespace {

// These deleters let unique_ptr release zstd's objects through the library's own functions; plain
// delete would be wrong for them.
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct CDictFree {
  void operator()(ZSTD_CDict* d) const { ZSTD_freeCDict(d); }
};
struct DDictFree {
  void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
};

// Compression contexts, reused last-in first-out: the one used last is the one whose tables
// are still in the CPU's caches. A context per worker thread (32 of them) would find its
// tables cold at nearly every upload.
class ContextPool {
 public:
  // Frees only the contexts lying in the pool; one that is still taken belongs to whoever took it.
  ~ContextPool() {
    for (ZSTD_CCtx* c : free_) ZSTD_freeCCtx(c);
  }
  // The caller owns the context until it hands it back with Give. The result is null when zstd
  // cannot allocate a new one.
  ZSTD_CCtx* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        ZSTD_CCtx* c = free_.back();
        free_.pop_back();
        return c;
      }
    }
    // Created after the lock is released, so a slow allocation does not hold up threads that could
    // reuse a pooled context.
    return ZSTD_createCCtx();
  }
  void Give(ZSTD_CCtx* c) {
    std::lock_guard lock(mu_);
    // The limit is on idle contexts, not on those in use. If 32 are out at once, all 32 work, but
    // as they come back 16 are kept and the rest freed.
    if (free_.size() < kKept) {
      free_.push_back(c);
      return;
    }
    ZSTD_freeCCtx(c);
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex mu_;
  std::vector<ZSTD_CCtx*> free_;
};

ContextPool& Contexts() {
  // Built at the first call, which the language makes safe when several threads arrive together.
  static ContextPool pool;
  return pool;
}

ZSTD_DCtx* ThreadDCtx() {
  // Created at the thread's first decode and freed when the thread ends. If creation fails, the
  // pointer stays null for that thread, so callers must check it.
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  return dctx.get();
}

// A string of n bytes whose content the caller writes, without zero-filling it first.
std::string Uninitialized(size_t n) {
  std::string s;
  s.resize_and_overwrite(n, [](char*, size_t size) { return size; });
  return s;
}

}  // namespace

struct ReportCodec::Dictionaries {
  // Guards all the members below: shared while encoding or decoding, exclusive while a dictionary
  // is added.
  mutable std::shared_mutex mu;
  std::map<int64_t, std::unique_ptr<ZSTD_DDict, DDictFree>> ddicts;
  // Belongs to cdict and means something only when cdict is set; the two change together under the
  // lock, so a report is never labelled with another dictionary's id.
  int64_t write_id = 0;
  std::unique_ptr<ZSTD_CDict, CDictFree> cdict;
};

// Constructor and destructor stand after the definition of Dictionaries because creating and
// deleting it need the complete type.
ReportCodec::ReportCodec() : dicts_(std::make_unique<Dictionaries>()) {}
ReportCodec::~ReportCodec() = default;

// Loads a dictionary for decoding and, with write set, offers it for encoding too. The id must not
// be 0, which Decode reads as "no dictionary". zstd copies the content, so the caller's buffer may
// go away afterwards. On an error nothing has been added.
platform::MaybeError ReportCodec::AddDictionary(int64_t id, std::string_view content, bool write) {
  // Our dictionaries are plain text, which zstd takes as raw content (no trained tables).
  std::unique_ptr<ZSTD_DDict, DDictFree> ddict(ZSTD_createDDict(content.data(), content.size()));
  if (!ddict) return Error("load report dictionary " + std::to_string(id));
  std::unique_ptr<ZSTD_CDict, CDictFree> cdict;
  if (write) {
    cdict.reset(ZSTD_createCDict(content.data(), content.size(), kLevel));
    if (!cdict) return Error("load report dictionary " + std::to_string(id));
  }
  // Both forms are built before the lock is taken, so uploads and lookups wait only for the short
  // exchange of pointers and not for the building.
  std::unique_lock lock(dicts_->mu);
  // Adding an id again frees the previous decoding dictionary here; the exclusive lock guarantees
  // that no Decode is still reading it.
  dicts_->ddicts[id] = std::move(ddict);
  // The first dictionary added with write set stays the one for encoding; later ones serve
  // decoding only.
  if (write && !dicts_->cdict) {
    dicts_->cdict = std::move(cdict);
    dicts_->write_id = id;
  }
  return std::nullopt;
}

bool ReportCodec::HasDictionary(int64_t id) const {
  std::shared_lock lock(dicts_->mu);
  return dicts_->ddicts.contains(id);
}

// Compresses with the writing dictionary if there is one and without any otherwise, then falls
// back to the plain bytes when that saves nothing. The result's dictionary is 0 unless the stored
// bytes really need one.
std::expected<EncodedBody, Error> ReportCodec::Encode(std::string_view body) const {
  EncodedBody out;
  ZSTD_CCtx* cctx = Contexts().Take();
  if (cctx == nullptr) return std::unexpected(Error("compress report: out of memory"));
  // ZSTD_compressBound is the worst case for a single pass, so the output cannot run out of room
  // even for a body that does not compress.
  out.bytes = Uninitialized(ZSTD_compressBound(body.size()));
  size_t n;
  {
    // Shared, so uploads compress in parallel. It covers the id as well, keeping it matched to the
    // dictionary used.
    std::shared_lock lock(dicts_->mu);
    if (dicts_->cdict) {
      // No level is passed here: it was fixed when the dictionary was built with kLevel, the level
      // the other branch passes itself.
      n = ZSTD_compress_usingCDict(cctx, out.bytes.data(), out.bytes.size(), body.data(),
                                   body.size(), dicts_->cdict.get());
      out.dictionary = dicts_->write_id;
    } else {
      n = ZSTD_compressCCtx(cctx, out.bytes.data(), out.bytes.size(), body.data(), body.size(),
                            kLevel);
    }
  }
  // Returned before the result is checked, so a failed compression gives its context back too. The
  // next one-shot call starts a fresh frame, so the failure leaves nothing behind in it.
  Contexts().Give(cctx);
  if (ZSTD_isError(n)) {
    return std::unexpected(Error(std::string("compress report: ") + ZSTD_getErrorName(n)));
  }
  // An equal size counts as no gain, since plain bytes need no decompression. An empty body always
  // ends here, because a zstd frame has a header even around nothing.
  if (n >= body.size()) {
    out.codec = Codec::kIdentity;
    // The branch above may have set an id, which plain bytes must not carry.
    out.dictionary = 0;
    out.bytes.assign(body);
    return out;
  }
  out.codec = Codec::kZstd;
  out.bytes.resize(n);
  // The buffer was sized for the worst case: a 100000-byte body that shrinks to 6000 would
  // otherwise keep over 100000 bytes allocated.
  out.bytes.shrink_to_fit();
  return out;
}

// Restores a body from what Encode returned. The size is that of the original body, not of the
// stored bytes, and each path checks against it, so a mismatch between row and bytes becomes an
// error instead of a wrong report.
std::expected<std::string, Error> ReportCodec::Decode(Codec codec, int64_t dictionary,
                                                      std::string_view bytes, int64_t size) const {
  if (codec == Codec::kIdentity) {
    if (static_cast<int64_t>(bytes.size()) != size) {
      return std::unexpected(Error("stored report is " + std::to_string(bytes.size()) +
                                   " bytes, its row says " + std::to_string(size)));
    }
    return std::string(bytes);
  }
  if (codec != Codec::kZstd) {
    return std::unexpected(
        Error("stored report has unknown codec " + std::to_string(static_cast<int>(codec))));
  }
  if (size < 0) return std::unexpected(Error("stored report has a negative size"));
  // The frame's header states its content size, which is compared before the output is allocated.
  // A frame without a stated size is refused as well: zstd reports that as a huge value no
  // non-negative int64_t can equal.
  const unsigned long long framed = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (framed == ZSTD_CONTENTSIZE_ERROR || framed != static_cast<unsigned long long>(size)) {
    return std::unexpected(
        Error("stored report's frame does not hold " + std::to_string(size) + " bytes"));
  }
  ZSTD_DCtx* dctx = ThreadDCtx();
  if (dctx == nullptr) return std::unexpected(Error("decompress report: out of memory"));
  std::string out = Uninitialized(static_cast<size_t>(size));
  size_t n;
  {
    // Held until decompression ends, because ddict is a bare pointer to an object that
    // AddDictionary frees when it replaces the same id.
    std::shared_lock lock(dicts_->mu);
    const ZSTD_DDict* ddict = nullptr;
    if (dictionary != 0) {
      auto it = dicts_->ddicts.find(dictionary);
      // The bytes refer back into the dictionary's text, so a missing one is reported by its id
      // instead of trying without it.
      if (it == dicts_->ddicts.end()) {
        return std::unexpected(
            Error("stored report needs dictionary " + std::to_string(dictionary)));
      }
      ddict = it->second.get();
    }
    n = ddict != nullptr
            ? ZSTD_decompress_usingDDict(dctx, out.data(), out.size(), bytes.data(), bytes.size(),
                                         ddict)
            : ZSTD_decompressDCtx(dctx, out.data(), out.size(), bytes.data(), bytes.size());
  }
  if (ZSTD_isError(n)) {
    return std::unexpected(Error(std::string("decompress report: ") + ZSTD_getErrorName(n)));
  }
  // With fewer bytes than expected, the tail of the buffer would never have been written.
  if (n != out.size()) return std::unexpected(Error("decompress report: frame ended early"));
  return out;
}

}  // namespace vek::ingest
