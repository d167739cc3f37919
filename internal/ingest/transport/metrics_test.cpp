/*
 * Checks what a scrape reports for the store's size and cap and for the expiry of the TLS
 * certificate. The tests read the text from Metrics::Expose rather than the metric objects. The
 * expiry tests write a fresh self-signed certificate to a temporary directory, bind a Server that
 * shares the fixture's Metrics, and compare the exposed timestamp with the certificate's end time
 * after start, a direct reload and SIGHUP.
 */
#include "internal/ingest/transport/metrics.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/ingest/transport/request_log.h"
#include "internal/ingest/transport/server.h"
#include "tests/testutil/testutil.h"

namespace vek::ingest {
namespace {

constexpr char kExpiry[] = "vek_ingest_tls_certificate_expiry_timestamp_seconds";
constexpr char kStore[] = "vek_ingest_store_bytes";
constexpr char kStoreMax[] = "vek_ingest_store_max_bytes";

// The value of an unlabelled sample in the text exposition, if there is one. HELP and TYPE
// lines do not count: a family with no sample must not show up as one.
std::optional<double> Sample(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The added space demands the whole name, so neither a longer name nor a labelled sample
    // matches: "vek_ingest_store_bytes 1234" yields 1234.
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

// A plain substring search, so HELP and TYPE lines count too. That makes it the stricter check
// when a metric must be absent.
bool Mentions(const std::string& text, const std::string& name) {
  return text.find(name) != std::string::npos;
}

TEST(MetricsTest, StoreFillIsExposedWithItsCap) {
  struct Case {
    const char* name;
    bool counted;  // whether the store's bytes are given to the metrics
    int64_t cap;
    std::optional<double> want_max;  // nullopt: neither store metric is exposed
  };
  // The shift is done in 64 bits because 50 << 30 is 53687091200, too large for a 32-bit int. A
  // double holds that value exactly, so comparing with EXPECT_EQ is sound.
  const std::vector<Case> cases = {
      {"not counted", false, 0, std::nullopt},
      {"no cap", true, 0, 0},
      {"a cap", true, int64_t{50} << 30, static_cast<double>(int64_t{50} << 30)},
      {"a negative cap is none", true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the metrics whose callback captures it by reference, so it outlives them.
    std::atomic<int64_t> stored{1234};
    Metrics m([] { return int64_t{7}; },
              c.counted ? std::function<int64_t()>([&stored] { return stored.load(); }) : nullptr,
              c.cap);
    const std::string first = m.Expose();
    EXPECT_EQ(Sample(first, kStoreMax), c.want_max);
    if (!c.want_max) {
      EXPECT_FALSE(Mentions(first, kStore)) << first;
      continue;
    }
    EXPECT_EQ(Sample(first, kStore), 1234);
    // Read again at each scrape: retention and other instances change it.
    stored = 98765432101;
    // Eleven digits, beyond 32 bits: a narrowed or rounded value would fail here.
    EXPECT_EQ(Sample(m.Expose(), kStore), 98765432101.0);
    EXPECT_EQ(Sample(m.Expose(), "vek_ingest_database_bytes"), 7);
  }
}

// A self-signed P-256 certificate for 127.0.0.1 valid until not_after, and its key, as PEM.
struct Pem {
  std::string cert;
  std::string key;
};

// The callback writes to a memory BIO and must return 1. BIO_get_mem_data only lends a pointer
// into the BIO, so the text is copied before BIO_free.
std::string ToPem(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(bio), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Pem MakeCertificate(std::time_t not_after) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  // Derived from the end time so that the two certificates differ: 630121 for kSoon, 316798 for
  // kLater.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(not_after % 1000000));
  // Starts a day ago, so the certificate is already valid when the test runs.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  ASN1_TIME_set(X509_getm_notAfter(x), not_after);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers all the fields set above; signing with its own
  // key under its own name makes it self-signed.
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  Pem pem;
  pem.cert = ToPem([x](BIO* b) { return PEM_write_bio_X509(b, x); });
  pem.key = ToPem([key](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// A failed ASSERT returns from this function only, and the caller goes on. fclose is checked too,
// since buffered bytes may fail to reach the disk until then.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// 2031-05-04T03:02:01Z: written as UTCTime. 2051-01-02T23:59:58Z: past 2049, written as
// GeneralizedTime.
constexpr std::time_t kSoon = 1935630121;
constexpr std::time_t kLater = 2556316798;

class CertificateExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file_ = std::fopen((dir_.path() / "requests.log").string().c_str(), "w");
    log_.emplace(LogFormat::kText, log_file_);
  }
  void TearDown() override {
    // The log writes to this FILE, so it goes first. Each test's server is a local and is already
    // destroyed by now.
    log_.reset();
    std::fclose(log_file_);
  }

  // The two files are replaced one after the other, so a reload must be triggered only after this
  // returns, or it could read a mismatched pair.
  void Install(const Pem& pem) {
    WriteFile(cert_, pem.cert);
    WriteFile(key_, pem.key);
  }

  // Returns null after recording a failure, so callers must assert the result. The options hold
  // raw pointers to the fixture's log, metrics and site, so the server must not outlive the
  // fixture.
  std::unique_ptr<Server> Bind(bool tls) {
    ServerOptions options;
    Listener l;
    l.name = "uploads";
    l.host = "127.0.0.1";
    l.tls = tls;
    l.site = &site_;
    options.listeners.push_back(l);
    options.tls_cert_file = cert_.string();
    options.tls_key_file = key_.string();
    options.io_threads = 1;
    options.workers = 1;
    options.log = &*log_;
    options.metrics = &metrics_;
    auto bound = Server::Bind(std::move(options));
    if (!bound) {
      ADD_FAILURE() << bound.error().Message();
      return nullptr;
    }
    return std::move(*bound);
  }

  std::optional<double> Expiry() { return Sample(metrics_.Expose(), kExpiry); }

  // Declared before the two paths, whose initializers use it; metrics_ likewise precedes site_,
  // which keeps a reference to it.
  testutil::TempDir dir_;
  std::filesystem::path cert_ = dir_.path() / "cert.pem";
  std::filesystem::path key_ = dir_.path() / "key.pem";
  std::FILE* log_file_ = nullptr;
  std::optional<RequestLog> log_;
  Metrics metrics_{nullptr};
  MetricsSite site_{metrics_};
};

TEST_F(CertificateExpiryTest, NotExposedWithoutTls) {
  auto server = Bind(false);
  ASSERT_TRUE(server);
  const std::string text = metrics_.Expose();
  EXPECT_FALSE(Mentions(text, kExpiry)) << text;
}

TEST_F(CertificateExpiryTest, FollowsTheCertificateLoadedAtStartAndOnEachReload) {
  Install(MakeCertificate(kSoon));
  auto server = Bind(true);
  ASSERT_TRUE(server);
  EXPECT_EQ(Expiry(), static_cast<double>(kSoon));

  Install(MakeCertificate(kLater));
  // The result is true when there is an error, so false means the new certificate was loaded.
  ASSERT_FALSE(server->ReloadCertificate());
  EXPECT_EQ(Expiry(), static_cast<double>(kLater));

  // A broken file on reload keeps the certificate being served, and so its expiry.
  WriteFile(cert_, "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(server->ReloadCertificate());
  EXPECT_EQ(Expiry(), static_cast<double>(kLater));
}

// What operators do: replace the files and send SIGHUP to the running service.
TEST_F(CertificateExpiryTest, HangUpReloadsIt) {
  // Starts with the later date and then installs the earlier one, so only a real reload can
  // produce the expected value.
  Install(MakeCertificate(kLater));
  auto server = Bind(true);
  ASSERT_TRUE(server);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Run gets its own thread so the test can go on to signal and poll. The server is captured by
  // reference, so the thread must be joined before the server is destroyed.
  std::thread run([&server, ctx] { (void)server->Run(ctx); });
  Install(MakeCertificate(kSoon));
  // The server watches for it from Bind on; the reload runs on its own thread.
  std::raise(SIGHUP);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The reload is asynchronous, so poll every 20 ms for up to 30 s. Running out of time only ends
  // the loop; the check after it decides.
  while (Expiry() != static_cast<double>(kSoon) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // EXPECT rather than ASSERT: an early return would skip the join, and destroying a joinable
  // thread terminates the program.
  EXPECT_EQ(Expiry(), static_cast<double>(kSoon));
  cancel();
  run.join();
}

}  // namespace
}  // namespace vek::ingest
