/*
 * Builds the service's checked Config from the command line, an optional configuration file, key
 * files and the environment. ParseServeArgs drives the work: it registers the options on a FlagSet
 * that writes into its locals and the Config, parses the arguments, lets ReadSettingsFile check
 * the configuration file and ApplySettingsFile push its values through the same FlagSet, then
 * parses the arguments again so that they win. Checks that span several options follow, and the
 * keys are loaded last. Failures come back as a ParsedArgs with stop set, so a caller must look at
 * stop before using the Config.
 */
#include "cmd/ingest/config.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/ingest/common/secret_file.h"
#include "internal/ingest/common/setting_lines.h"
#include "internal/ingest/store/report_codec.h"
#include "internal/ingest/store/retention.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest {

using platform::Error;

// A named file is final: if it holds only white space the result is empty, and the environment
// variable is not consulted instead. Failing to open the file is the one error reported here.
std::expected<std::string, Error> LoadKey(std::string_view file, const char* env_name) {
  if (!file.empty()) {
    std::ifstream in{std::string(file), std::ios::binary};
    if (!in) return std::unexpected(Error("read key file " + std::string(file) + ": cannot open"));
    std::ostringstream text;
    text << in.rdbuf();
    return std::string(platform::text::TrimSpace(text.str()));
  }
  // getenv returns null for an unset variable, and no string can be built from null, so unset is
  // turned into an empty text.
  const char* value = std::getenv(env_name);
  return std::string(platform::text::TrimSpace(value != nullptr ? value : ""));
}

std::expected<std::pair<std::string, int>, Error> ParseListen(std::string_view text) {
  // The last colon splits the text, because an IPv6 host holds colons of its own: "[::1]:0" splits
  // at index 5 into "[::1]" and "0".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Error("listen address " + std::string(text) + ": missing port"));
  }
  std::string host(text.substr(0, colon));
  // Brackets are dropped only as a pair. The size test comes first because front() and back() need
  // a non-empty host, and ":9000" gives an empty one.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // From here on the host is never empty. ReadOptionalListen relies on that when it uses an empty
  // host to mean that a listener is off.
  if (host.empty()) host = "127.0.0.1";
  const std::string_view port_text = text.substr(colon + 1);
  int port = -1;
  // The error code alone is not enough, since from_chars accepts a minus sign and stops at the
  // first character it cannot use: "80x" yields 80 with end before the x, "-1" yields -1, and
  // "65536" fits an int but not a port. An empty port text does set ec.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return std::unexpected(
        Error("listen address " + std::string(text) + ": want a port of 0 to 65535"));
  }
  return std::pair{host, port};
}

std::expected<size_t, Error> ParseSize(std::string_view text) {
  // The flags library does the reading; its error text is wrapped in an Error so that callers see
  // the same error type as from the other parsers here.
  auto n = platform::flags::ParseSize(text);
  if (!n) return std::unexpected(Error(n.error()));
  return *n;
}

// Changes the whole process, not just the result. ParseServeArgs calls it twice, first for the
// default shown in the usage and then with the chosen number of database connections; the second
// call finds the soft limit already raised if the first could raise it.
size_t DefaultMaxConnections(size_t db_connections) {
  rlimit lim{};
  // With the limit unknown, both values become 1024, and as they are equal the raise below is
  // skipped.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = lim.rlim_max = 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // lim changes only once the system has accepted the raise, so after a refusal the result is
    // still based on the old soft limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // Four a database connection covers a SQLite connection's three files and PostgreSQL's
  // reports and console pools.
  const rlim_t reserve = 64 + 4 * static_cast<rlim_t>(db_connections);
  // An unlimited descriptor count is taken as 1048576, which keeps the result finite.
  const rlim_t n = lim.rlim_cur == RLIM_INFINITY ? 1 << 20 : lim.rlim_cur;
  // With 8 database connections the reserve is 64 + 32 = 96, so a limit of 1024 leaves 928. A
  // limit of 150 is not above 192, and half of it, 75, is returned; without that branch a small
  // limit could make the unsigned subtraction wrap around.
  return n > reserve * 2 ? static_cast<size_t>(n - reserve) : static_cast<size_t>(n / 2);
}

namespace {

// An option read by one of the service's own parsers, whose errors say what is wrong.
template <class T, class F>
platform::flags::Parser<T> ReadBy(F parse) {
  // The lambda holds its own copy of parse, so an option can call it after ReadBy has returned.
  // The returned optional carries the reason for a refusal, nullopt meaning accepted, and a
  // refused text leaves *out as it was.
  return [parse](std::string_view text, T* out) -> std::optional<std::string> {
    auto value = parse(text);
    if (!value) return value.error().Message();
    *out = std::move(*value);
    return std::nullopt;
  };
}

// "host:port" as ParseListen reads it, or nothing (an empty host) for an empty text.
std::optional<std::string> ReadOptionalListen(std::string_view text,
                                              std::pair<std::string, int>* out) {
  // ParseListen would refuse an empty text for its missing port, so this case comes first. It
  // resets the pair, and no earlier address lingers.
  if (text.empty()) {
    *out = {};
    return std::nullopt;
  }
  return ReadBy<std::pair<std::string, int>>(ParseListen)(text, out);
}

// One setting of a configuration file: a line "name value", or a boolean's "name" alone.
struct FileSetting {
  // Kept so that ApplySettingsFile can still name the line when an option's parser refuses the
  // value.
  size_t line = 0;
  std::string name;
  std::string value;
  bool bare = false;  // the name alone
};

// The settings a configuration file holds, every line checked against the options.
struct SettingsFile {
  std::string path;
  std::vector<FileSetting> settings;  // options, as their command-line names take them
  std::optional<std::string> upload_key, read_key;  // the settings only a file may carry
};

bool SettingNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Settles the form of the file without changing an option: names, duplicates, missing values and
// the words a boolean takes. Other values are judged later by the options' own parsers. The first
// bad line ends the reading.
std::expected<SettingsFile, Error> ReadSettingsFile(const std::string& path,
                                                    const platform::flags::FlagSet& flags) {
  using Takes = platform::flags::FlagSet::Takes;
  auto file = ReadFileText(path);
  if (!file) return std::unexpected(file.error());
  SettingsFile out;
  out.path = path;
  std::map<std::string, size_t, std::less<>> seen;  // name: its line
  for (const SettingLine& line : SettingLines(file->text)) {
    const size_t number = line.number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    auto fail = [&](const std::string& reason) { return std::unexpected(Error(where + reason)); };
    FileSetting s{number, std::string(line.name), std::string(line.value), line.bare};
    // front() needs a non-empty name, which SettingLines has to supply. The leading dash gets its
    // own test because SettingNameChar allows dashes, as in max-body.
    if (s.name.front() == '-' || !std::ranges::all_of(s.name, SettingNameChar)) {
      return fail("want \"name value\", the name of an option without its dash");
    }
    // A file named here would not be read, since ParseServeArgs opens one configuration file and
    // does not look at the option again.
    if (s.name == "config") return fail("-config cannot be given in a configuration file");
    if (auto [at, fresh] = seen.try_emplace(s.name, number); !fresh) {
      return fail(s.name + " is already set on line " + std::to_string(at->second));
    }
    // The two keys are not options, and flags.What would make them unknown settings, so they go to
    // their own fields and skip the checks below.
    if (s.name == "upload-key" || s.name == "read-key") {
      if (s.value.empty()) return fail(s.name + ": needs a value");
      (s.name == "upload-key" ? out.upload_key : out.read_key) = std::move(s.value);
      continue;
    }
    const Takes takes = flags.What(s.name);
    if (takes == Takes::kNone) return fail("unknown setting " + s.name);
    // "bench-static" and "bench-static true" mean the same; "bench-static yes" is refused.
    if (takes == Takes::kBool && !s.bare && s.value != "true" && s.value != "false") {
      return fail("-" + s.name + ": want true or false, or the name alone for true");
    }
    // Only a boolean may stand without a value. A lone "db" stops here instead of setting an empty
    // path.
    if (takes != Takes::kBool && s.value.empty()) return fail("-" + s.name + ": needs a value");
    out.settings.push_back(std::move(s));
  }
  // Runs after the loop because the two lines may come in either order. ParseServeArgs builds on
  // this rule: if it sees both a key file and a key from this file, the key file was named on the
  // command line.
  for (const char* pair : {"upload-key", "read-key"}) {
    if (seen.contains(pair) && seen.contains(std::string(pair) + "-file")) {
      return std::unexpected(
          Error(path + ": " + pair + " and " + pair + "-file exclude each other; give one"));
    }
  }
  // The file's mode matters only when it carries a key, and a key can stand on any line, so the
  // check waits until all of them are read.
  if ((out.upload_key || out.read_key) && file->OpenToOthers()) {
    return std::unexpected(OpenToOthersError(path, file->mode, "a key"));
  }
  return out;
}

// Sets every option of the file through the options' own parsers, or says which line holds a
// refused value.
platform::MaybeError ApplySettingsFile(const SettingsFile& file, platform::flags::FlagSet& flags) {
  using Takes = platform::flags::FlagSet::Takes;
  // One Parse call for each setting ties a refusal to its line. Settings applied before the
  // refused one stay in place, and ParseServeArgs then gives up with the error.
  for (const FileSetting& s : file.settings) {
    const std::string where = file.path + ":" + std::to_string(s.line) + ": -" + s.name + ": ";
    // Name and value travel as one argument, so a value with spaces or a leading dash stays whole:
    // "db /srv/my reports/r.db" becomes "-db=/srv/my reports/r.db".
    auto parsed = flags.Parse({s.bare ? "-" + s.name : "-" + s.name + "=" + s.value});
    // A parser's own reason is used when there is one. A bad duration gets a text made here, and
    // in other cases the first line of the output is taken; if it has no line break, find returns
    // npos and substr keeps the whole text.
    if (parsed.stop) {
      if (parsed.refused) return Error(where + parsed.refused->reason);
      if (flags.What(s.name) == Takes::kDuration) {
        return Error(where + "bad duration " + s.value + ": want one such as 30s, 5m or 1h30m");
      }
      return Error(where + parsed.output.substr(0, parsed.output.find('\n')));
    }
    // The option stores its text unread, so Parse accepts any value. Checking it here gives the
    // error its line, and catches a bad address even if the command line overrides it.
    if (s.name == "listen") {
      if (auto address = ParseListen(s.value); !address) {
        return Error(where + address.error().Message());
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string SubcommandUsage(const std::string& program) {
  const std::string name = platform::text::Neutralize(program);
  std::string out = "Subcommands (" + name + " help SUBCOMMAND: its options):\n";
  for (auto [line, what] : {
           std::pair{"show CODE -db FILE|URL",
                     "print the newest report of a diagnostic code as text, its findings first"},
           std::pair{"analyze [-json] FILE|-",
                     "print the findings of a report file (\"-\": standard input)"},
           std::pair{"user add|remove|list|passwd NAME -db FILE|URL",
                     "manage the support console's accounts"},
           std::pair{"audit [-account NAME] [-limit N] -db FILE|URL",
                     "print the console's record of report views and downloads"},
           std::pair{"reindex [-all] -db FILE|URL",
                     "fill the console's search index from the stored reports"},
           std::pair{"help [SUBCOMMAND]", "print this text, or a subcommand's options"},
       }) {
    // Two lines an entry: the call, then its description behind four spaces and a tab.
    out += "  " + name + " " + line + "\n    \t" + what + "\n";
  }
  return out;
}

// The order of the steps decides which of several mistakes is reported, since the first failure
// returns.
ParsedArgs ParseServeArgs(const std::string& program, const std::vector<std::string>& args) {
  ParsedArgs out;
  // References into the result, so the options and the later checks fill it in place.
  Config& cfg = out.config;
  Limits& lim = cfg.limits;
  // Texts that cannot be judged option by option: the keys depend on the order of their sources,
  // and the connection limit on -db-connections.
  std::string listen, upload_key_file, read_key_file, max_connections, config_file;
  std::pair<std::string, int> metrics_listen, console_listen;  // an empty host: off
  size_t max_store_size = 0, rate_limit = 0, rate_burst = 0;
  // Also serves as the mark for an option left alone, by comparison after parsing. The 8 has to
  // match the default of -db-connections, or the usage would show a number that does not apply.
  const std::string default_max_connections = std::to_string(DefaultMaxConnections(8));
  // Shared by -retain and -audit-retain, so both take the same forms.
  const auto retain = ReadBy<platform::Duration>(ParseRetain);
  platform::flags::FlagSet flags(program);
  flags.String("config", &config_file, "",
               "read settings from this file: one \"name value\" a line, named as the options "
               "without their dash (a boolean's name alone is true), # begins a comment; it "
               "may also hold upload-key and read-key when others cannot read it; options "
               "given on the command line override it");
  flags.String("listen", &listen, kDefaultListen, "address and port to listen on (port 0: any)");
  flags.String("db", &cfg.db_path, cfg.db_path,
               "the stored reports: a SQLite database file, or a postgres:// URL of a PostgreSQL "
               "database that several instances share (no password in it: ~/.pgpass or "
               "passfile=...)");
  flags.Count("db-connections", &cfg.db_connections, 8, {1, 1000},
              "PostgreSQL connections this instance keeps open at most for the reports (and a "
              "quarter as many, at least 2, for the support console)");
  flags.Value("retain", &cfg.retain, "90d",
              "how long reports are kept: days (90d) or a duration (36h); older ones are "
              "deleted in small batches (0: kept forever)",
              retain);
  flags.Value("audit-retain", &cfg.audit_retain, "400d",
              "how long the console's audit record of report views is kept (0: forever)", retain);
  flags.Size("max-store-size", &max_store_size, 0, {0, SIZE_MAX},
             "stored reports (as compressed) at most, e.g. 50GiB; once reached, uploads get "
             "507 until retention makes room (0: no cap)");
  flags.String("tls-cert", &cfg.tls_cert_file, "", "TLS certificate chain file (PEM)");
  flags.String("tls-key", &cfg.tls_key_file, "", "TLS private key file (PEM)");
  flags.Bool("insecure-plain-http", &cfg.plain_http, false,
             "serve plain HTTP without TLS (local tests only)");
  flags.String("upload-key-file", &upload_key_file, "",
               std::string("file holding the upload key (default: $") + kUploadKeyEnv + ")");
  flags.String("upload-keys-file", &cfg.upload_keys_file, "",
               "file of upload keys, one \"label key\" a line (a label: 1 to 32 of A-Z a-z 0-9 "
               ". _ -; a key: 16 or more visible ASCII characters), readable by its owner and "
               "group only; an upload may present any of them, besides the single upload key "
               "(label default), and is counted by label; SIGHUP reads it again, keeping the "
               "previous keys if it is wrong");
  flags.String("read-key-file", &read_key_file, "",
               std::string("file holding the support read key (default: $") + kReadKeyEnv + ")");
  flags.Size("max-body", &cfg.body_limit, kDefaultBodyLimit,
             {1, static_cast<size_t>(kMaxBodySize),
              "want 1 byte to 1GiB (a number of bytes, KiB, MiB or GiB)"},
             "largest accepted report");
  flags.Size("max-body-memory", &cfg.max_body_memory, 512 * 1024 * 1024, {1, SIZE_MAX},
             "request bodies held in memory at once, counted as their bytes arrive, each "
             "address a fair share; more get 503 with Retry-After");
  // Target and default are the same field: the initial value in Limits is the default. The other
  // durations are registered in the same way.
  flags.Duration("body-timeout", &lim.body_timeout, lim.body_timeout,
                 "the longest a whole request body may take to arrive");
  flags.Count("threads", &cfg.threads, 32, {1, 1024},
              "worker threads that check and store requests");
  // One event loop per core: TLS handshakes run on them, and with fewer a flood of handshakes
  // kept every loop busy while uploads waited.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  flags.Count("io-threads", &cfg.io_threads, static_cast<int>(cores), {1, 256},
              "event-loop threads for the network (default the number of cores)");
  flags.Duration("header-timeout", &lim.head_timeout, lim.head_timeout,
                 "time from accept (or a kept-alive request's first byte) to a complete head, "
                 "TLS handshake included");
  flags.Size("max-header-bytes", &lim.max_head_bytes, 64 * 1024,
             {1024, size_t{1} << 30, "want 1KiB to 1024MiB"},
             "largest request head (request line and fields); larger gets 431");
  flags.Count("max-header-fields", &lim.max_head_fields, 100, {1, 100000},
              "most header fields in a request; more gets 431");
  flags.Size("min-body-rate", &lim.min_body_rate, 1024, {1, SIZE_MAX},
             "slowest accepted body (and answer), bytes per second after a grace of "
             "-header-timeout; slower connections are cut");
  flags.Duration("idle-timeout", &lim.idle_timeout, lim.idle_timeout,
                 "how long a kept-alive connection may wait for its next request");
  flags.Duration("send-timeout", &lim.send_timeout, lim.send_timeout,
                 "time to send an answer, beyond its size at -min-body-rate");
  // Its range depends on -db-connections, so it is checked once every option is read.
  flags.String("max-connections", &max_connections, default_max_connections,
               "open connections over every listener at most (default and most: the descriptor "
               "limit less a reserve for storage); when none is left, the one that has waited "
               "longest for a first byte makes room, and if none has, more are refused at once");
  flags.Count("max-connections-per-ip", &lim.max_connections_per_ip, 64,
              {0, 10'000'000, "want 0 to 10000000, 0 for no cap"},
              "open connections from one sender address (see -ipv6-prefix) at most (0: no "
              "cap); more are refused at once");
  flags.Count("ipv6-prefix", &cfg.ipv6_prefix, kDefaultIPv6Prefix, {kMinIPv6Prefix, 128},
              "IPv6 senders are counted by this prefix length (" + std::to_string(kMinIPv6Prefix) +
                  " to 128) in the per-address limits, since one subscriber holds a whole "
                  "prefix; IPv4 senders by address");
  flags.Count("max-handshakes-per-ip", &lim.max_handshakes_per_ip, 2,
              {0, 10'000'000, "want 0 to 10000000, 0 for no cap"},
              "TLS handshakes in progress from one sender address (see -ipv6-prefix) at most "
              "(0: no cap); its further connections wait for their turn");
  flags.Count("rate-limit", &rate_limit, 30,
              {0, 1'000'000, "want 0 to 1000000 uploads per minute, 0 for no limit"},
              "uploads per minute from one sender address (0: no limit); more get 429");
  flags.Count("rate-burst", &rate_burst, 30, {1, 1'000'000}, "uploads a sender may make at once");
  flags.Value("trusted-proxy", &cfg.trusted_proxies, "",
              "comma-separated CIDR ranges of reverse proxies whose X-Forwarded-For is "
              "believed",
              ReadBy<std::vector<Cidr>>(ParseCidrList));
  flags.Duration("shutdown-timeout", &cfg.shutdown_timeout, cfg.shutdown_timeout,
                 "on SIGTERM or SIGINT, how long connections get to finish before they are cut");
  flags.Value("log-format", &cfg.log_format, "text", "log lines as text or json",
              [](std::string_view text, LogFormat* format) -> std::optional<std::string> {
                if (text != "text" && text != "json") return "want text or json";
                *format = text == "json" ? LogFormat::kJSON : LogFormat::kText;
                return std::nullopt;
              });
  flags.Value("metrics-listen", &metrics_listen, "",
              "address and port of the Prometheus metrics listener, plain HTTP on loopback "
              "(\":9464\" is 127.0.0.1:9464; default: off)",
              [](std::string_view text,
                 std::pair<std::string, int>* address) -> std::optional<std::string> {
                // Read into a local first, so a refused address leaves the target unchanged.
                std::pair<std::string, int> m;
                if (auto refusal = ReadOptionalListen(text, &m)) return refusal;
                if (!m.first.empty()) {
                  auto ip = ParseIP(m.first);
                  // The metrics carry no secret but tell an attacker how the service fares;
                  // they stay on the machine, where a local Prometheus or an SSH tunnel reads
                  // them.
                  const bool loopback =
                      ip && (ip->v4 ? ip->bytes[12] == 127 : FormatIP(*ip) == "::1");
                  if (!loopback) return "want a loopback address (127.0.0.0/8 or ::1)";
                }
                *address = std::move(m);
                return std::nullopt;
              });
  // Unlike the metrics listener this one may take an address beyond loopback. Its need for TLS
  // involves other options, so that is checked after parsing.
  flags.Value("console-listen", &console_listen, "",
              "address and port of the support console (/support/), HTTPS with the service's "
              "certificate (default: off)",
              ReadOptionalListen);
  flags.Duration("console-idle", &cfg.console_idle, cfg.console_idle,
                 "a console session unused this long ends");
  flags.Duration("console-lifetime", &cfg.console_lifetime, cfg.console_lifetime,
                 "a console session ends this long after sign-in, used or not");
  flags.String("console-timezone", &cfg.console_timezone, cfg.console_timezone,
               "the time zone the console shows times in for accounts that chose none, an IANA "
               "name (Europe/Moscow)");
  flags.Count("console-incident-computers", &cfg.incident_computers, 5, {2, 100000},
              "an incident: one problem or warning finding on at least this many computers "
              "within an hour, at 3 times its usual rate");
  flags.Bool("bench-static", &cfg.bench_static, false,
             "also answer POST /bench/static with a fixed text (benchmark peer)");

  auto parsed = flags.Parse(args);
  // Gives back a copy of the result marked as stopped, with exit status 2 and the message as one
  // line. The Config in it may be half filled.
  auto fail = [&](const std::string& message) {
    out.stop = true;
    out.exit_status = 2;
    out.output = message + "\n";
    return out;
  };
  // Stopped without a refused value, as for -h or an undefined option: the parser's text and exit
  // status are kept and the subcommands added. No configuration file has been opened by then.
  if (parsed.stop && !parsed.refused) {
    out.stop = true;
    out.exit_status = parsed.exit_status;
    out.output = parsed.output + SubcommandUsage(program);
    return out;
  }
  std::optional<SettingsFile> settings_file;
  // With "-db b.db" given and "db a.db" in the file, the first pass sets b.db, the file replaces
  // it with a.db, and the second pass restores b.db. The first pass is still needed to learn the
  // file's name. After a refused value the file is left unread.
  if (!config_file.empty() && !parsed.refused) {
    auto file = ReadSettingsFile(config_file, flags);
    if (!file) return fail(file.error().Message());
    if (auto err = ApplySettingsFile(*file, flags)) return fail(err->Message());
    settings_file = std::move(*file);
    // The command line again, over the file's values.
    parsed = flags.Parse(args);
  }
  if (!parsed.remaining.empty()) return fail("unexpected argument: " + parsed.remaining[0]);
  auto address = ParseListen(listen);
  if (!address) return fail(address.error().Message());
  // A refused value is told in a line of its own, without the usage.
  if (parsed.refused) return fail("-" + parsed.refused->flag + ": " + parsed.refused->reason);
  cfg.host = address->first;
  cfg.port = address->second;
  lim.max_body = cfg.body_limit;
  // The largest accepted body must fit in the memory for all bodies. The defaults are 16MiB and
  // 512MiB, so -max-body 1GiB needs a higher -max-body-memory too.
  if (cfg.max_body_memory < cfg.body_limit) {
    return fail("-max-body-memory: want at least -max-body");
  }
  cfg.rate_per_minute = static_cast<double>(rate_limit);
  cfg.rate_burst = static_cast<double>(rate_burst);
  // "0s" is a valid duration to the parser, so zero and negative values are caught here, once the
  // file and the command line are merged.
  for (auto [name, d] :
       {std::pair{"-header-timeout", lim.head_timeout},
        std::pair{"-idle-timeout", lim.idle_timeout}, std::pair{"-send-timeout", lim.send_timeout},
        std::pair{"-body-timeout", lim.body_timeout},
        std::pair{"-shutdown-timeout", cfg.shutdown_timeout}}) {
    if (d <= platform::Duration::zero())
      return fail(std::string(name) + ": want a positive duration");
  }
  // Connections never take the descriptors storage and the log need.
  const size_t budget = DefaultMaxConnections(cfg.db_connections);
  // With a limit of 1024 the untouched default is "928"; -db-connections 16 makes the reserve 128
  // and the budget 896, so the text is replaced rather than refused as too high. Typing the
  // default number out has the same effect as leaving it away.
  if (max_connections == default_max_connections) max_connections = std::to_string(budget);
  auto connections = platform::flags::ParseCount(max_connections, 1, budget);
  if (!connections) {
    return fail("-max-connections: want 1 to " + std::to_string(budget) +
                " (the descriptor limit less a reserve for storage)");
  }
  lim.max_connections = *connections;
  // The option takes values up to SIZE_MAX, the field is signed: larger ones are capped at
  // INT64_MAX, where a plain cast would turn them negative. Zero stays zero, meaning no cap.
  cfg.max_store_bytes = static_cast<int64_t>(std::min<size_t>(max_store_size, INT64_MAX));
  cfg.metrics_host = metrics_listen.first;
  cfg.metrics_port = metrics_listen.second;

  if (!console_listen.first.empty()) {
    cfg.console_host = console_listen.first;
    cfg.console_port = console_listen.second;
    // The session cookie is Secure and __Host-: the console is HTTPS or nothing.
    if (cfg.plain_http) return fail("-console-listen needs TLS: it excludes -insecure-plain-http");
  }
  for (auto [name, d] : {std::pair{"-console-idle", cfg.console_idle},
                         std::pair{"-console-lifetime", cfg.console_lifetime}}) {
    if (d <= platform::Duration::zero())
      return fail(std::string(name) + ": want a positive duration");
  }
  // Equality covers two mistakes at once: plain HTTP with a TLS file named, and neither of them.
  // What passes is plain HTTP without files, or TLS with at least one, which the next check
  // narrows to both. Only the names are looked at, the files are not opened.
  if (cfg.plain_http == (!cfg.tls_cert_file.empty() || !cfg.tls_key_file.empty())) {
    return fail(cfg.plain_http ? "-insecure-plain-http excludes -tls-cert and -tls-key"
                               : "-tls-cert and -tls-key are required (or -insecure-plain-http)");
  }
  if (!cfg.plain_http && (cfg.tls_cert_file.empty() || cfg.tls_key_file.empty())) {
    return fail("-tls-cert and -tls-key go together");
  }

  // A key file named on the command line comes before the key in the configuration file, and
  // that one before the environment.
  const auto key_of = [&](const std::string& file, const std::optional<std::string>& in_settings,
                          const char* env) -> std::expected<std::string, Error> {
    // If both are present, the file name came from the command line, because ReadSettingsFile
    // refuses a configuration file that gives a key and its key file together.
    if (file.empty() && in_settings) return *in_settings;
    return LoadKey(file, env);
  };
  // Stands in when there is no configuration file.
  const std::optional<std::string> no_key;
  auto upload_key =
      key_of(upload_key_file, settings_file ? settings_file->upload_key : no_key, kUploadKeyEnv);
  if (!upload_key) return fail(upload_key.error().Message());
  // An empty single key is accepted as long as a file of labelled keys is named.
  if (upload_key->empty() && cfg.upload_keys_file.empty()) {
    return fail(std::string("no upload key: give -upload-key-file or -upload-keys-file, or set ") +
                kUploadKeyEnv);
  }
  cfg.upload_key = std::move(*upload_key);
  // Takes the key from cfg, because the local one has just been moved from.
  auto upload_keys = LoadUploadKeys(cfg.upload_keys_file, cfg.upload_key);
  if (!upload_keys) return fail(upload_keys.error().Message());
  cfg.upload_keys = std::move(*upload_keys);
  auto read_key =
      key_of(read_key_file, settings_file ? settings_file->read_key : no_key, kReadKeyEnv);
  if (!read_key) return fail(read_key.error().Message());
  // May be empty: unlike the upload key, it is not required to start.
  cfg.read_key = std::move(*read_key);
  return out;
}

}  // namespace vek::ingest
