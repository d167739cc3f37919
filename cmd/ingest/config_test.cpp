/*
 * Checks the parsers and ParseServeArgs from the outside: arguments go in, and the resulting
 * Config or the exact text and exit status come out. The ServeArgs fixture supplies a temporary
 * folder for key and configuration files and holds the two key variables fixed, so each test
 * decides where its keys come from. Most tests are tables run through one loop, where a new case
 * is a new row. Refusals are compared word for word, so changing a message in the parser means
 * changing it here.
 */
#include "cmd/ingest/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

// Covers the bracketed IPv6 form, whose brackets must be gone from the host, and the missing host,
// which becomes 127.0.0.1. Port 0 is valid.
TEST(ParseListen, HostAndPortForms) {
  const struct {
    const char* text;
    std::string host;
    int port;
  } good[] = {{"127.0.0.1:8443", "127.0.0.1", 8443},
              {"[::1]:0", "::1", 0},
              {":9000", "127.0.0.1", 9000},
              {"0.0.0.0:443", "0.0.0.0", 443}};
  for (const auto& c : good) {
    auto got = ParseListen(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->first, c.host) << c.text;
    EXPECT_EQ(got->second, c.port) << c.text;
  }
  // In turn: no colon at all, nothing after the colon, one above the highest port, a negative
  // number that from_chars does read, and digits followed by something else.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "h:-1", "h:80x"}) {
    EXPECT_FALSE(ParseListen(bad).has_value()) << bad;
  }
}

// value_or(0) turns a refusal into 0, which none of the expected sizes equals, so a failed parse
// cannot pass unnoticed.
TEST(ParseSize, BytesAndBinaryUnits) {
  EXPECT_EQ(ParseSize("1048576").value_or(0), 1048576u);
  EXPECT_EQ(ParseSize("512KiB").value_or(0), 512u * 1024);
  EXPECT_EQ(ParseSize("16MiB").value_or(0), 16u * 1024 * 1024);
  // The sizes from here on exceed 32 bits, hence the 64-bit literals: 20GiB is 21474836480.
  EXPECT_EQ(ParseSize("20GiB").value_or(0), 20ull << 30);
  EXPECT_EQ(ParseSize("2TiB").value_or(0), 2ull << 40);
  // Zero, decimal units and fractions are refused. The two long ones test overflow: 16777216TiB is
  // 2^24 times 2^40, that is 2^64, one more than a 64-bit size can hold, and the row of nines is
  // too large before a unit comes into play.
  for (const char* bad :
       {"", "0", "MiB", "16MB", "-1", "1.5MiB", "99999999999999999999", "16777216TiB", "1GB"}) {
    EXPECT_FALSE(ParseSize(bad).has_value()) << bad;
  }
}

// Each test gets its own folder and environment guards for as long as it runs. A test that needs a
// value in a variable puts a further ScopedEnv on top.
class ServeArgs : public ::testing::Test {
 protected:
  // Returns the full path as a string, ready to be used as an argument.
  std::string File(const std::string& name, const std::string& content) {
    const auto p = dir_.path() / name;
    testutil::WriteFile(p, content);
    return p.string();
  }
  // A configuration file with the given permission bits.
  std::string Settings(const std::string& content,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write) {
    // The name is fixed, so a second call in the same test replaces the first file and returns the
    // same path. The permissions are set after writing, which makes the mode independent of the
    // umask.
    const std::string path = File("vek-ingest.conf", content);
    std::filesystem::permissions(path, mode);
    return path;
  }
  testutil::TempDir dir_;
  // Neither key may leak in from the environment the tests run in.
  testutil::ScopedEnv upload_env_{kUploadKeyEnv, ""};
  testutil::ScopedEnv read_env_{kReadKeyEnv, ""};
};

// The white space around the keys differs on purpose: leading spaces and a newline in one, a
// carriage return and newline in the other. The two options also use different spellings, "-name
// value" and "--name=value".
TEST_F(ServeArgs, KeysComeFromFilesOrTheEnvironment) {
  const std::string up = File("up", "  s3cret-upload\n"), rd = File("rd", "s3cret-read\r\n");
  auto p = ParseServeArgs(
      "vek-ingest", {"-insecure-plain-http", "-upload-key-file", up, "--read-key-file=" + rd});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_EQ(p.config.upload_key, "s3cret-upload");
  EXPECT_EQ(p.config.read_key, "s3cret-read");
  EXPECT_EQ(p.config.host, "127.0.0.1");
  EXPECT_EQ(p.config.port, 8443);
  EXPECT_EQ(p.config.body_limit, kDefaultBodyLimit);

  // Shadows the fixture's values until the end of the test, so the last call below has both a key
  // file and a variable to choose from.
  testutil::ScopedEnv env_up(kUploadKeyEnv, "from-env");
  testutil::ScopedEnv env_rd(kReadKeyEnv, "read-env");
  // c.pem and k.pem do not exist. That is enough here, because ParseServeArgs checks that both
  // names are given and does not open the files.
  p = ParseServeArgs("vek-ingest", {"-tls-cert", "c.pem", "-tls-key", "k.pem", "-listen", "[::1]:0",
                                    "-max-body", "1KiB"});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_EQ(p.config.upload_key, "from-env");
  EXPECT_EQ(p.config.read_key, "read-env");
  EXPECT_EQ(p.config.host, "::1");
  EXPECT_EQ(p.config.body_limit, 1024u);
  // The file wins over the environment.
  p = ParseServeArgs("vek-ingest", {"-insecure-plain-http", "-upload-key-file", up});
  EXPECT_EQ(p.config.upload_key, "s3cret-upload");
}

// Looks at the defaults first, then at the same fields with all of them set.
TEST_F(ServeArgs, StorageSettingsAndTheirDefaults) {
  const std::string up = File("up", "k");
  auto p = ParseServeArgs("vek-ingest", {"-insecure-plain-http", "-upload-key-file", up});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_EQ(p.config.db_path, "vek-ingest.db");
  EXPECT_EQ(p.config.retain, 90 * 24 * platform::kHour);
  EXPECT_EQ(p.config.audit_retain, 400 * 24 * platform::kHour);
  EXPECT_EQ(p.config.max_store_bytes, 0);
  EXPECT_EQ(p.config.db_connections, 8u);
  // 50GiB must arrive as a byte count, 50 times 2^30. A retention of "0" is a valid value, kept as
  // a zero duration, and is not replaced by the default.
  p = ParseServeArgs("vek-ingest",
                     {"-insecure-plain-http", "-upload-key-file", up, "-db",
                      "postgresql://vek@/vek?host=/run/postgresql", "-retain", "30d",
                      "-max-store-size", "50GiB", "-db-connections", "16", "-audit-retain", "0"});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_EQ(p.config.db_path, "postgresql://vek@/vek?host=/run/postgresql");
  EXPECT_EQ(p.config.retain, 30 * 24 * platform::kHour);
  EXPECT_EQ(p.config.max_store_bytes, 50ll << 30);
  EXPECT_EQ(p.config.db_connections, 16u);
  EXPECT_EQ(p.config.audit_retain, platform::Duration(0));
  p = ParseServeArgs("vek-ingest",
                     {"-insecure-plain-http", "-upload-key-file", up, "-retain", "0"});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_EQ(p.config.retain, platform::Duration(0));
  // Every one is listed with its default.
  p = ParseServeArgs("vek-ingest", {"-h"});
  // The numbers and durations are listed as "string" options with quoted defaults, because they
  // are registered with parsers of their own.
  for (const char* entry :
       {"-retain string\n", "(default \"90d\")", "-max-store-size string\n", "(default \"0\")",
        "-db-connections string\n", "(default \"8\")", "postgres://"}) {
    EXPECT_NE(p.output.find(entry), std::string::npos) << entry << "\n" << p.output;
  }
}

// Each row breaks one rule and is otherwise good enough to reach the check it is meant for, as the
// first failure is the one reported.
TEST_F(ServeArgs, RefusesIncompleteOrContradictorySettings) {
  // This key file holds only white space, which is trimmed away, so it gives the same message as
  // no key at all. A missing file has an error of its own.
  const std::string up = File("up", "k"), empty = File("empty", " \n");
  const std::string missing = (dir_.path() / "missing").string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-insecure-plain-http"},
       "no upload key: give -upload-key-file or -upload-keys-file, or set VEK_INGEST_UPLOAD_KEY\n"},
      {{"-insecure-plain-http", "-upload-key-file", empty},
       "no upload key: give -upload-key-file or -upload-keys-file, or set VEK_INGEST_UPLOAD_KEY\n"},
      {{"-insecure-plain-http", "-upload-key-file", missing},
       "read key file " + missing + ": cannot open\n"},
      {{"-upload-key-file", up}, "-tls-cert and -tls-key are required (or -insecure-plain-http)\n"},
      {{"-upload-key-file", up, "-tls-cert", "c"}, "-tls-cert and -tls-key go together\n"},
      {{"-upload-key-file", up, "-insecure-plain-http", "-tls-key", "k"},
       "-insecure-plain-http excludes -tls-cert and -tls-key\n"},
      {{"-upload-key-file", up, "-insecure-plain-http", "-max-body", "lots"},
       "-max-body: want 1 byte to 1GiB (a number of bytes, KiB, MiB or GiB)\n"},
      {{"-upload-key-file", up, "-insecure-plain-http", "-retain", "forever"},
       "-retain: bad retention forever: want days (90d, at most 36600d) or a duration (36h)\n"},
      {{"-upload-key-file", up, "-insecure-plain-http", "-max-store-size", "-5"},
       "-max-store-size: bad size -5: want a positive number of bytes, KiB, MiB, GiB or TiB\n"},
      {{"-upload-key-file", up, "-insecure-plain-http", "-db-connections", "0"},
       "-db-connections: want 1 to 1000\n"},
      {{"-upload-key-file", up, "-insecure-plain-http", "-listen", "nowhere"},
       "listen address nowhere: missing port\n"},
      {{"-upload-key-file", up, "-insecure-plain-http", "-threads", "0"},
       "-threads: want 1 to 1024\n"},
      {{"-upload-key-file", up, "-insecure-plain-http", "serve"}, "unexpected argument: serve\n"},
  };
  // The whole output is compared, so a usage text printed after the message would fail the test.
  for (const auto& c : cases) {
    auto p = ParseServeArgs("vek-ingest", c.args);
    EXPECT_TRUE(p.stop) << c.message;
    EXPECT_EQ(p.exit_status, 2) << c.message;
    EXPECT_EQ(p.output, c.message);
  }
  // There is no option that takes a key itself.
  auto p = ParseServeArgs("vek-ingest", {"-insecure-plain-http", "-upload-key", "k"});
  EXPECT_TRUE(p.stop);
  EXPECT_TRUE(p.output.starts_with("flag provided but not defined: -upload-key\n")) << p.output;
}

// A number out of range is refused with the range the option takes, both ends named.
TEST_F(ServeArgs, RefusedNumbersNameTheirRange) {
  const std::string up = File("up", "k");
  // The connection budget depends on this machine's descriptor limit.
  const std::string max_connections = "-max-connections: want 1 to " +
                                      std::to_string(DefaultMaxConnections(8)) +
                                      " (the descriptor limit less a reserve for storage)";
  // Rows hold full messages because the prefix differs: -listen is read after parsing and its
  // error starts with "listen address", while -metrics-listen and -console-listen are read by the
  // option's own parser and get the option's name in front.
  const struct {
    std::string flag, value, message;
  } cases[] = {
      {"-listen", "127.0.0.1:65536", "listen address 127.0.0.1:65536: want a port of 0 to 65535"},
      {"-metrics-listen", ":70000",
       "-metrics-listen: listen address :70000: want a port of 0 to "
       "65535"},
      {"-console-listen", ":99999",
       "-console-listen: listen address :99999: want a port of 0 to "
       "65535"},
      {"-max-body", "0", "-max-body: want 1 byte to 1GiB (a number of bytes, KiB, MiB or GiB)"},
      {"-max-body", "2GiB", "-max-body: want 1 byte to 1GiB (a number of bytes, KiB, MiB or GiB)"},
      {"-threads", "1025", "-threads: want 1 to 1024"},
      {"-io-threads", "257", "-io-threads: want 1 to 256"},
      {"-max-header-bytes", "2GiB", "-max-header-bytes: want 1KiB to 1024MiB"},
      {"-max-header-fields", "100001", "-max-header-fields: want 1 to 100000"},
      {"-max-connections", "10000001", max_connections},
      {"-max-connections", "0", max_connections},
      {"-max-connections-per-ip", "10000001",
       "-max-connections-per-ip: want 0 to 10000000, 0 for no cap"},
      {"-rate-limit", "100000000",
       "-rate-limit: want 0 to 1000000 uploads per minute, 0 for no limit"},
      {"-rate-burst", "1000001", "-rate-burst: want 1 to 1000000"},
      {"-rate-burst", "0", "-rate-burst: want 1 to 1000000"},
      {"-db-connections", "1001", "-db-connections: want 1 to 1000"},
      {"-retain", "36601d",
       "-retain: bad retention 36601d: want days (90d, at most 36600d) or a duration (36h)"},
      {"-audit-retain", "36601d",
       "-audit-retain: bad retention 36601d: want days (90d, at most 36600d) or a duration "
       "(36h)"},
  };
  for (const auto& c : cases) {
    // Uses TLS so that the -console-listen row fails for its port and not for being combined with
    // plain HTTP.
    auto p = ParseServeArgs("vek-ingest", {"-tls-cert", "c.pem", "-tls-key", "k.pem",
                                           "-upload-key-file", up, c.flag, c.value});
    EXPECT_TRUE(p.stop) << c.flag << " " << c.value;
    EXPECT_EQ(p.exit_status, 2) << c.flag << " " << c.value;
    EXPECT_EQ(p.output, c.message + "\n");
  }
}

// Help and an undefined option end in the same branch of ParseServeArgs, so both must show the
// list.
TEST_F(ServeArgs, UsageListsTheSubcommands) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"-no-such-flag"}}) {
    auto p = ParseServeArgs("vek-ingest", args);
    ASSERT_TRUE(p.stop);
    // The leading newline in the pattern makes sure the heading starts a line of its own. Searches
    // for the entries begin at this position, so a match in the option list above does not count.
    const size_t at = p.output.find("\nSubcommands (vek-ingest help SUBCOMMAND: its options):\n");
    ASSERT_NE(at, std::string::npos) << p.output;
    for (const char* line :
         {"  vek-ingest show CODE -db FILE|URL\n", "  vek-ingest analyze [-json] FILE|-\n",
          "  vek-ingest user add|remove|list|passwd NAME -db FILE|URL\n",
          "  vek-ingest audit [-account NAME] [-limit N] -db FILE|URL\n",
          "  vek-ingest reindex [-all] -db FILE|URL\n", "  vek-ingest help [SUBCOMMAND]\n"}) {
      const size_t entry = p.output.find(line, at);
      ASSERT_NE(entry, std::string::npos) << line << p.output;
      // Each with a line on what it does.
      const size_t what = entry + std::string_view(line).size();
      // Four spaces and a tab are five characters. The next check asks for a line break more than
      // 20 characters after the entry, so an empty or very short description fails.
      EXPECT_EQ(p.output.substr(what, 5), "    \t") << line;
      EXPECT_GT(p.output.find('\n', what), what + 20) << line;
    }
  }
}

// The range is spelled out as numbers instead of using the constants, so a changed constant is
// noticed.
TEST_F(ServeArgs, IPv6PrefixHasADefaultAndARange) {
  const std::string up = File("up", "k");
  auto p = ParseServeArgs("vek-ingest", {"-insecure-plain-http", "-upload-key-file", up});
  EXPECT_EQ(p.config.ipv6_prefix, 64);
  p = ParseServeArgs("vek-ingest",
                     {"-insecure-plain-http", "-upload-key-file", up, "-ipv6-prefix", "56"});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_EQ(p.config.ipv6_prefix, 56);
  // One below and one above the range, then two texts that are not numbers. All four get the same
  // message, which names the range.
  for (const char* bad : {"31", "129", "/64", ""}) {
    p = ParseServeArgs("vek-ingest",
                       {"-insecure-plain-http", "-upload-key-file", up, "-ipv6-prefix", bad});
    EXPECT_EQ(p.output, "-ipv6-prefix: want 32 to 128\n") << bad;
  }
  p = ParseServeArgs("vek-ingest", {"-h"});
  EXPECT_NE(p.output.find("-ipv6-prefix string\n"), std::string::npos) << p.output;
  EXPECT_NE(p.output.find("(32 to 128)"), std::string::npos) << p.output;
  EXPECT_NE(p.output.find("(default \"64\")"), std::string::npos) << p.output;
}

// Checks the parsed list by asking InAny about addresses rather than by comparing ranges.
TEST_F(ServeArgs, TrustedProxiesAreAListOfRanges) {
  const std::string up = File("up", "k");
  auto p = ParseServeArgs("vek-ingest", {"-insecure-plain-http", "-upload-key-file", up});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_TRUE(p.config.trusted_proxies.empty());
  // A space after the comma is accepted, and so is an address without a prefix length.
  p = ParseServeArgs("vek-ingest", {"-insecure-plain-http", "-upload-key-file", up,
                                    "-trusted-proxy", "10.0.0.0/8, 2001:db8::/32,::1"});
  ASSERT_FALSE(p.stop) << p.output;
  ASSERT_EQ(p.config.trusted_proxies.size(), 3u);
  for (const char* in : {"10.200.0.1", "2001:db8:ffff::1", "::1"}) {
    EXPECT_TRUE(InAny(p.config.trusted_proxies, *ParseIP(in))) << in;
  }
  for (const char* out : {"11.0.0.1", "2001:db9::1", "::2", "127.0.0.1"}) {
    EXPECT_FALSE(InAny(p.config.trusted_proxies, *ParseIP(out))) << out;
  }
  // Prefix lengths beyond 32 for IPv4 and 128 for IPv6, an empty item in the middle or at the end,
  // a name, a negative length, and text after the length.
  for (const char* bad : {"10.0.0.0/33", "::1/129", "10.0.0.1,,::1", "10.0.0.1,", "proxy",
                          "2001:db8::/-1", "10.0.0.0/8x"}) {
    p = ParseServeArgs("vek-ingest",
                       {"-insecure-plain-http", "-upload-key-file", up, "-trusted-proxy", bad});
    EXPECT_TRUE(p.stop) << bad;
    EXPECT_EQ(p.exit_status, 2) << bad;
    EXPECT_TRUE(p.output.starts_with("-trusted-proxy: bad address range ")) << p.output;
    // The first line break has to be the last character, which proves that the message is a single
    // line.
    EXPECT_TRUE(p.output.ends_with("\n") && p.output.find('\n') == p.output.size() - 1) << p.output;
  }
}

// Each refused value is told in one line that names the option, as it always was.
TEST_F(ServeArgs, RefusedValuesAreOneLineNamingTheOption) {
  const std::string up = File("up", "k");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-log-format", "xml"}, "-log-format: want text or json"},
      {{"-min-body-rate", "0"},
       "-min-body-rate: bad size 0: want a positive number of bytes, KiB, MiB, GiB or TiB"},
      {{"-max-body-memory", "1KiB"}, "-max-body-memory: want at least -max-body"},
      {{"-max-header-bytes", "1023"}, "-max-header-bytes: want 1KiB to 1024MiB"},
      {{"-max-handshakes-per-ip", "-1"},
       "-max-handshakes-per-ip: want 0 to 10000000, 0 for no cap"},
      {{"-metrics-listen", "[::2]:9464"},
       "-metrics-listen: want a loopback address (127.0.0.0/8 or ::1)"},
      {{"-console-listen", ":8444"}, "-console-listen needs TLS: it excludes -insecure-plain-http"},
      {{"-idle-timeout", "0s"}, "-idle-timeout: want a positive duration"},
  };
  for (const auto& c : cases) {
    // Plain HTTP and a key file make the base valid, so the refusal is due to the added option.
    std::vector<std::string> args = {"-insecure-plain-http", "-upload-key-file", up};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = ParseServeArgs("vek-ingest", args);
    EXPECT_TRUE(p.stop) << c.message;
    EXPECT_EQ(p.exit_status, 2) << c.message;
    EXPECT_EQ(p.output, c.message + "\n");
  }
  // Accepted forms of the same options.
  auto p = ParseServeArgs(
      "vek-ingest",
      {"-tls-cert",       "c.pem",      "-tls-key",        "k.pem", "-upload-key-file",        up,
       "-log-format",     "json",       "-min-body-rate",  "8KiB",  "-max-handshakes-per-ip",  "0",
       "-metrics-listen", "[::1]:9464", "-console-listen", ":8444", "-max-connections-per-ip", "0",
       "-rate-limit",     "0",          "-io-threads",     "3"});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_EQ(p.config.log_format, LogFormat::kJSON);
  EXPECT_EQ(p.config.limits.min_body_rate, 8u * 1024);
  EXPECT_EQ(p.config.limits.max_handshakes_per_ip, 0u);
  EXPECT_EQ(p.config.limits.max_connections_per_ip, 0u);
  EXPECT_EQ(p.config.metrics_host, "::1");
  EXPECT_EQ(p.config.metrics_port, 9464);
  EXPECT_EQ(p.config.console_host, "127.0.0.1");
  EXPECT_EQ(p.config.console_port, 8444);
  EXPECT_EQ(p.config.rate_per_minute, 0);
  EXPECT_EQ(p.config.io_threads, 3);
  // The option writes body_limit; ParseServeArgs copies it to limits.max_body, and this would fail
  // if the copy were dropped.
  EXPECT_EQ(p.config.limits.max_body, kDefaultBodyLimit);
}

// A configuration file sets what the options set; the command line overrides it wherever it
// stands.
TEST_F(ServeArgs, ConfigFileSettingsAndTheirOverrides) {
  const std::string up = File("up", "k");
  const struct {
    const char* what;
    std::string file;
    std::vector<std::string> before, after;  // options before and after -config FILE
    std::string host;
    int port;
    std::string db;
    int64_t max_store_bytes;
    bool bench_static;
    LogFormat log_format;
  } cases[] = {
      {"comments, blank lines and white space",
       "# the uploads\n\n   # indented comment\n\tlisten   0.0.0.0:443  \r\n"
       "max-store-size 50GiB\ndb /var/lib/vek-ingest/reports.db\nlog-format json\n",
       {},
       {},
       "0.0.0.0",
       443,
       "/var/lib/vek-ingest/reports.db",
       50ll << 30,
       false,
       LogFormat::kJSON},
      {"a value with spaces inside stays whole",
       "db /srv/my reports/r.db\n",
       {},
       {},
       "127.0.0.1",
       8443,
       "/srv/my reports/r.db",
       0,
       false,
       LogFormat::kText},
      {"a boolean's name alone",
       "bench-static\n",
       {},
       {},
       "127.0.0.1",
       8443,
       "vek-ingest.db",
       0,
       true,
       LogFormat::kText},
      {"a boolean set true",
       "bench-static true\n",
       {},
       {},
       "127.0.0.1",
       8443,
       "vek-ingest.db",
       0,
       true,
       LogFormat::kText},
      {"a boolean set false",
       "bench-static false\n",
       {},
       {},
       "127.0.0.1",
       8443,
       "vek-ingest.db",
       0,
       false,
       LogFormat::kText},
      {"options before -config win",
       "listen 0.0.0.0:443\ndb a.db\nmax-store-size 50GiB\n",
       {"-db", "b.db", "-max-store-size", "1GiB"},
       {},
       "0.0.0.0",
       443,
       "b.db",
       1ll << 30,
       false,
       LogFormat::kText},
      {"options after -config win",
       "listen 0.0.0.0:443\ndb a.db\nmax-store-size 50GiB\n",
       {},
       {"-db", "b.db", "-max-store-size", "1GiB"},
       "0.0.0.0",
       443,
       "b.db",
       1ll << 30,
       false,
       LogFormat::kText},
      {"a boolean turned off on the command line",
       "bench-static\nlog-format json\n",
       {"-log-format", "text"},
       {"-bench-static=false"},
       "127.0.0.1",
       8443,
       "vek-ingest.db",
       0,
       false,
       LogFormat::kText},
  };
  for (const auto& c : cases) {
    // The line added at the end is itself a test of a boolean in the file. It also means that the
    // text of a row must end with a newline, or the two would run together.
    const std::string conf = Settings(c.file + "insecure-plain-http\n");
    // The row's options go on both sides of -config to show that position does not matter: the
    // arguments are parsed again after the file in either case.
    std::vector<std::string> args = c.before;
    args.insert(args.end(), {"-upload-key-file", up, "-config", conf});
    args.insert(args.end(), c.after.begin(), c.after.end());
    auto p = ParseServeArgs("vek-ingest", args);
    ASSERT_FALSE(p.stop) << c.what << ": " << p.output;
    EXPECT_TRUE(p.config.plain_http) << c.what;
    EXPECT_EQ(p.config.host, c.host) << c.what;
    EXPECT_EQ(p.config.port, c.port) << c.what;
    EXPECT_EQ(p.config.db_path, c.db) << c.what;
    EXPECT_EQ(p.config.max_store_bytes, c.max_store_bytes) << c.what;
    EXPECT_EQ(p.config.bench_static, c.bench_static) << c.what;
    EXPECT_EQ(p.config.log_format, c.log_format) << c.what;
  }
  auto p = ParseServeArgs("vek-ingest", {"-h"});
  EXPECT_NE(p.output.find("  -config string\n"), std::string::npos) << p.output;
}

// A wrong line refuses to start and names the file and line ("F" stands for the file).
TEST_F(ServeArgs, ConfigFileRefusalsNameTheLine) {
  const std::string up = File("up", "k");
  // Comments and blank lines count in the line number, as the rows that expect F:3 show. The clash
  // between read-key and read-key-file has no number, because it involves two lines.
  const struct {
    std::string file;
    std::vector<std::string> after;
    std::string message;
  } cases[] = {
      {"no-such-setting 1\n", {}, "F:1: unknown setting no-such-setting"},
      {"# fine\n\nh\n", {}, "F:3: unknown setting h"},
      {"listen=0.0.0.0:443\n",
       {},
       "F:1: want \"name value\", the name of an option without its dash"},
      {"-listen 0.0.0.0:443\n",
       {},
       "F:1: want \"name value\", the name of an option without its dash"},
      {"listen 0.0.0.0:443\ndb a.db\nlisten 0.0.0.0:8443\n",
       {},
       "F:3: listen is already set on line 1"},
      {"config /etc/other.conf\n", {}, "F:1: -config cannot be given in a configuration file"},
      {"db\n", {}, "F:1: -db: needs a value"},
      {"bench-static yes\n",
       {},
       "F:1: -bench-static: want true or false, or the name alone for true"},
      {"\n# sizes\nmax-store-size lots\n",
       {},
       "F:3: -max-store-size: bad size lots: want a positive number of bytes, KiB, MiB, GiB or "
       "TiB"},
      {"threads 0\n", {}, "F:1: -threads: want 1 to 1024"},
      // Checked on its own, even when the command line sets the option too.
      {"threads 0\n", {"-threads", "4"}, "F:1: -threads: want 1 to 1024"},
      {"log-format xml\n", {}, "F:1: -log-format: want text or json"},
      {"metrics-listen 0.0.0.0:9464\n",
       {},
       "F:1: -metrics-listen: want a loopback address (127.0.0.0/8 or ::1)"},
      {"listen nowhere\n", {}, "F:1: -listen: listen address nowhere: missing port"},
      {"idle-timeout soon\n",
       {},
       "F:1: -idle-timeout: bad duration soon: want one such as 30s, 5m or 1h30m"},
      {"upload-key\n", {}, "F:1: upload-key: needs a value"},
      {"read-key s3cret\nread-key-file /etc/read.key\n",
       {},
       "F: read-key and read-key-file exclude each other; give one"},
  };
  for (const auto& c : cases) {
    const std::string conf = Settings(c.file);
    std::vector<std::string> args = {"-insecure-plain-http", "-upload-key-file", up, "-config",
                                     conf};
    args.insert(args.end(), c.after.begin(), c.after.end());
    auto p = ParseServeArgs("vek-ingest", args);
    std::string want = c.message;
    // Replaces just the first character, the "F", with the real path. Every message in the table
    // therefore has to start with it.
    want.replace(0, 1, conf);
    EXPECT_TRUE(p.stop) << want;
    EXPECT_EQ(p.exit_status, 2) << want;
    EXPECT_EQ(p.output, want + "\n");
  }
  const std::string missing = (dir_.path() / "missing.conf").string();
  const std::string folder = dir_.path().string();
  // Neither path can be read as a file, and the message carries the system's own reason. The
  // existing folder shows that being there is not enough.
  for (const auto& [path, message] :
       {std::pair{missing, "read " + missing + ": No such file or directory\n"},
        std::pair{folder, "read " + folder + ": Is a directory\n"}}) {
    auto p = ParseServeArgs("vek-ingest",
                            {"-insecure-plain-http", "-upload-key-file", up, "-config", path});
    EXPECT_EQ(p.exit_status, 2) << path;
    EXPECT_EQ(p.output, message);
  }
}

// Only a configuration file may carry the keys themselves, and only one others cannot read.
TEST_F(ServeArgs, ConfigFileKeysNeedAFileOthersCannotRead) {
  using std::filesystem::perms;
  const std::string up = File("up", "from-key-file");
  // Includes plain HTTP, so the file is a complete configuration and -config can be the only
  // option.
  const std::string keys = "insecure-plain-http\nupload-key conf-upload\nread-key conf-read\n";
  for (perms mode : {perms::owner_read | perms::owner_write,
                     perms::owner_read | perms::owner_write | perms::group_read}) {
    auto p = ParseServeArgs("vek-ingest", {"-config", Settings(keys, mode)});
    ASSERT_FALSE(p.stop) << p.output;
    EXPECT_EQ(p.config.upload_key, "conf-upload");
    EXPECT_EQ(p.config.read_key, "conf-read");
  }
  // The octal text is what the message must show, with its leading zero.
  const struct {
    perms mode;
    const char* octal;
  } open_to_others[] = {
      {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, "0644"},
      {perms::owner_read | perms::others_write, "0402"},
      {perms::owner_read | perms::others_exec, "0401"},
  };
  for (const auto& c : open_to_others) {
    const std::string conf = Settings(keys, c.mode);
    auto p = ParseServeArgs("vek-ingest", {"-config", conf});
    EXPECT_EQ(p.exit_status, 2) << c.octal;
    EXPECT_EQ(p.output, conf + ": holds a key, so others must not be able to read it (mode " +
                            c.octal + "): chmod o= " + conf + "\n");
  }
  // Without a key, anyone may read it.
  auto p = ParseServeArgs(
      "vek-ingest", {"-upload-key-file", up, "-config",
                     Settings("insecure-plain-http\n", perms::owner_all | perms::others_read)});
  ASSERT_FALSE(p.stop) << p.output;

  // A key file on the command line comes first, then the configuration file, then the
  // environment.
  testutil::ScopedEnv env_up(kUploadKeyEnv, "from-env");
  const std::string conf = Settings(keys);
  p = ParseServeArgs("vek-ingest", {"-config", conf});
  EXPECT_EQ(p.config.upload_key, "conf-upload");
  p = ParseServeArgs("vek-ingest", {"-config", conf, "-upload-key-file", up});
  EXPECT_EQ(p.config.upload_key, "from-key-file");
  // The two keys are looked up separately: the key file replaces the upload key, and the read key
  // still comes from the configuration file.
  EXPECT_EQ(p.config.read_key, "conf-read");
  // Rewrites the file behind conf, this time without keys, so the variable is all that is left.
  p = ParseServeArgs("vek-ingest", {"-config", Settings("insecure-plain-http\n")});
  EXPECT_EQ(p.config.upload_key, "from-env");
  // Never on the command line.
  p = ParseServeArgs("vek-ingest", {"-config", conf, "-read-key", "k"});
  EXPECT_TRUE(p.output.starts_with("flag provided but not defined: -read-key\n")) << p.output;
}

}  // namespace
}  // namespace vek::ingest
