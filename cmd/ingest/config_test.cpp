#include "cmd/ingest/config.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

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
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "h:-1", "h:80x"}) {
    EXPECT_FALSE(ParseListen(bad).has_value()) << bad;
  }
}

TEST(ParseSize, BytesAndBinaryUnits) {
  EXPECT_EQ(ParseSize("1048576").value_or(0), 1048576u);
  EXPECT_EQ(ParseSize("512KiB").value_or(0), 512u * 1024);
  EXPECT_EQ(ParseSize("16MiB").value_or(0), 16u * 1024 * 1024);
  EXPECT_EQ(ParseSize("20GiB").value_or(0), 20ull << 30);
  EXPECT_EQ(ParseSize("2TiB").value_or(0), 2ull << 40);
  for (const char* bad :
       {"", "0", "MiB", "16MB", "-1", "1.5MiB", "99999999999999999999", "16777216TiB", "1GB"}) {
    EXPECT_FALSE(ParseSize(bad).has_value()) << bad;
  }
}

class ServeArgs : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& content) {
    const auto p = dir_.path() / name;
    testutil::WriteFile(p, content);
    return p.string();
  }
  testutil::TempDir dir_;
  // Neither key may leak in from the environment the tests run in.
  testutil::ScopedEnv upload_env_{kUploadKeyEnv, ""};
  testutil::ScopedEnv read_env_{kReadKeyEnv, ""};
};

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

  testutil::ScopedEnv env_up(kUploadKeyEnv, "from-env");
  testutil::ScopedEnv env_rd(kReadKeyEnv, "read-env");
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

TEST_F(ServeArgs, StorageSettingsAndTheirDefaults) {
  const std::string up = File("up", "k");
  auto p = ParseServeArgs("vek-ingest", {"-insecure-plain-http", "-upload-key-file", up});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_EQ(p.config.db_path, "vek-ingest.db");
  EXPECT_EQ(p.config.retain, 90 * 24 * platform::kHour);
  EXPECT_EQ(p.config.audit_retain, 400 * 24 * platform::kHour);
  EXPECT_EQ(p.config.max_store_bytes, 0);
  EXPECT_EQ(p.config.db_connections, 8u);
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
  for (const char* entry :
       {"-retain string\n", "(default \"90d\")", "-max-store-size string\n", "(default \"0\")",
        "-db-connections string\n", "(default \"8\")", "postgres://"}) {
    EXPECT_NE(p.output.find(entry), std::string::npos) << entry << "\n" << p.output;
  }
}

TEST_F(ServeArgs, RefusesIncompleteOrContradictorySettings) {
  const std::string up = File("up", "k"), empty = File("empty", " \n");
  const std::string missing = (dir_.path() / "missing").string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-insecure-plain-http"},
       "no upload key: give -upload-key-file or set VEK_INGEST_UPLOAD_KEY\n"},
      {{"-insecure-plain-http", "-upload-key-file", empty},
       "no upload key: give -upload-key-file or set VEK_INGEST_UPLOAD_KEY\n"},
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
    auto p = ParseServeArgs("vek-ingest", {"-tls-cert", "c.pem", "-tls-key", "k.pem",
                                           "-upload-key-file", up, c.flag, c.value});
    EXPECT_TRUE(p.stop) << c.flag << " " << c.value;
    EXPECT_EQ(p.exit_status, 2) << c.flag << " " << c.value;
    EXPECT_EQ(p.output, c.message + "\n");
  }
}

TEST_F(ServeArgs, UsageListsTheSubcommands) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"-no-such-flag"}}) {
    auto p = ParseServeArgs("vek-ingest", args);
    ASSERT_TRUE(p.stop);
    const size_t at = p.output.find("\nSubcommands (vek-ingest help SUBCOMMAND: its options):\n");
    ASSERT_NE(at, std::string::npos) << p.output;
    for (const char* line :
         {"  vek-ingest show CODE -db FILE|URL\n", "  vek-ingest analyze [-json] FILE|-\n",
          "  vek-ingest user add|remove|list|passwd NAME -db FILE|URL\n",
          "  vek-ingest token add|remove|list NAME -db FILE|URL\n",
          "  vek-ingest audit [-account NAME] [-limit N] -db FILE|URL\n",
          "  vek-ingest reindex [-all] -db FILE|URL\n", "  vek-ingest help [SUBCOMMAND]\n"}) {
      const size_t entry = p.output.find(line, at);
      ASSERT_NE(entry, std::string::npos) << line << p.output;
      // Each with a line on what it does.
      const size_t what = entry + std::string_view(line).size();
      EXPECT_EQ(p.output.substr(what, 5), "    \t") << line;
      EXPECT_GT(p.output.find('\n', what), what + 20) << line;
    }
  }
}

TEST_F(ServeArgs, IPv6PrefixHasADefaultAndARange) {
  const std::string up = File("up", "k");
  auto p = ParseServeArgs("vek-ingest", {"-insecure-plain-http", "-upload-key-file", up});
  EXPECT_EQ(p.config.ipv6_prefix, 64);
  p = ParseServeArgs("vek-ingest",
                     {"-insecure-plain-http", "-upload-key-file", up, "-ipv6-prefix", "56"});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_EQ(p.config.ipv6_prefix, 56);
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

TEST_F(ServeArgs, TrustedProxiesAreAListOfRanges) {
  const std::string up = File("up", "k");
  auto p = ParseServeArgs("vek-ingest", {"-insecure-plain-http", "-upload-key-file", up});
  ASSERT_FALSE(p.stop) << p.output;
  EXPECT_TRUE(p.config.trusted_proxies.empty());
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
  for (const char* bad : {"10.0.0.0/33", "::1/129", "10.0.0.1,,::1", "10.0.0.1,", "proxy",
                          "2001:db8::/-1", "10.0.0.0/8x"}) {
    p = ParseServeArgs("vek-ingest",
                       {"-insecure-plain-http", "-upload-key-file", up, "-trusted-proxy", bad});
    EXPECT_TRUE(p.stop) << bad;
    EXPECT_EQ(p.exit_status, 2) << bad;
    EXPECT_TRUE(p.output.starts_with("-trusted-proxy: bad address range ")) << p.output;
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
  EXPECT_EQ(p.config.limits.max_body, kDefaultBodyLimit);
}

}  // namespace
}  // namespace vek::ingest
