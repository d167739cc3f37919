/*
 * Drives Api with hand-built requests against a real store in a temporary directory, with no
 * network involved. The fixture opens the store, then builds the handlers on it and Api on the
 * handlers. Its requests share one sender address unless a test changes it, so the uploads of a
 * test draw on one bucket and the order of the calls decides when it runs dry. The tests follow
 * refusals from the head, uploads from screening to look-up, and the counts kept for each key
 * label.
 */
#include "internal/ingest/api/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace vek::ingest {
namespace {

constexpr char kReport[] =
    R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-20251103-070509"})";

// The upload listener's routes driven with request records, as the transport hands them over.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::Open((dir_.path() / "r.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    store_ = std::move(*opened);
    handlers_ = std::make_unique<Handlers>(*store_, "up-key", "read-key", 1 << 20);
    // No metrics here, and the static peer is off, which is what the 404 for /bench/static rests
    // on.
    api_ = std::make_unique<Api>(*handlers_, &limiter_, nullptr, false);
  }

  static Request Make(std::string method, std::string path, std::vector<Field> fields) {
    Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = std::move(path);
    r.fields = std::move(fields);
    r.peer = "10.0.0.9:5000";
    r.client = "198.51.100.7";
    r.client_key = "198.51.100.7";
    r.sender = "198.51.100.7";
    r.received_at = platform::Now();
    return r;
  }
  // The lower-case content-type is on purpose: these defaults must pass screening, so header names
  // have to match in any case.
  static Request Upload(std::vector<Field> fields = {{"X-Diagnostics-Key", "up-key"},
                                                     {"content-type", "application/json"},
                                                     {"Content-Length", "80"}}) {
    return Make("POST", kReportsPath, std::move(fields));
  }

  // Members are destroyed in reverse order: api_ goes before the limiter and handlers it uses, and
  // the store before the directory that holds its file.
  testutil::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Handlers> handlers_;
  RateLimiter limiter_{30, 3};
  std::unique_ptr<Api> api_;
};

TEST_F(ApiTest, RefusalsFromTheHeadAlone) {
  const std::string lookup = std::string(kReportsPath) + "/VEK-20251103-070509";
  // The three Upload rows spend the whole bucket of three, since the limiter is asked before the
  // key, type and length. A further Upload row would get 429 instead of the status it is meant to
  // show.
  const struct {
    const char* name;
    Request head;
    int status;
    const char* allow;
  } cases[] = {
      {"unknown path", Make("GET", "/", {}), 404, nullptr},
      {"nested look-up path", Make("GET", lookup + "/x", {}), 404, nullptr},
      {"GET on uploads", Make("GET", kReportsPath, {}), 405, "POST"},
      {"POST on a look-up", Make("POST", lookup, {}), 405, "GET"},
      {"POST on health", Make("POST", "/healthz", {}), 405, "GET"},
      {"no key", Upload({{"Content-Type", "application/json"}, {"Content-Length", "2"}}), 401,
       nullptr},
      {"wrong type", Upload({{"X-Diagnostics-Key", "up-key"}, {"Content-Length", "2"}}), 415,
       nullptr},
      {"no length", Upload({{"X-Diagnostics-Key", "up-key"}, {"Content-Type", "application/json"}}),
       411, nullptr},
      {"static peer off", Make("POST", "/bench/static", {}), 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = api_->Screen(c.head);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.allow != nullptr) {
      ASSERT_EQ(answer->fields.size(), 1u);
      EXPECT_EQ(answer->fields[0].name, "Allow");
      EXPECT_EQ(answer->fields[0].value, c.allow);
    }
  }
  // Both get through although the bucket has just been used up, because only uploads ask the
  // limiter. The look-up carries no read key: that is checked in HandleLookup, not from the head.
  EXPECT_FALSE(api_->Screen(Make("GET", lookup, {})).has_value());
  EXPECT_FALSE(api_->Screen(Make("GET", "/healthz", {})).has_value());
}

TEST_F(ApiTest, UploadsGoThroughTheSendersBucketAndAreStoredWithTheSender) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(api_->Screen(Upload()).has_value()) << i;
    Request full = Upload();
    full.body = kReport;
    // Handle takes nothing from the bucket, so each round of this loop costs one upload, not two.
    const Answer a = api_->Handle(full);
    ASSERT_EQ(a.status, 201) << a.body;
  }
  // The refusals from the head count too: the bucket holds three in all.
  EXPECT_EQ(api_->Screen(Upload({}))->status, 401);
  auto limited = api_->Screen(Upload());
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->status, 429);
  ASSERT_EQ(limited->fields.size(), 1u);
  EXPECT_EQ(limited->fields[0].name, "Retry-After");
  EXPECT_EQ(limited->fields[0].value, "2");
  // Another sender is not held back by this one.
  Request other = Upload();
  // The limiter goes by client_key; sender is the address stored with a report.
  other.client = other.sender = other.client_key = "198.51.100.8";
  EXPECT_FALSE(api_->Screen(other).has_value());

  auto stored = store_->FindNewest("VEK-20251103-070509", 20);
  ASSERT_TRUE(stored.has_value());
  // Both uploads carry the same diagnostic code and both are kept: a repeated code adds a report
  // and does not replace the earlier one.
  ASSERT_EQ(stored->reports.size(), 2u);
  EXPECT_EQ(stored->reports[0].sender, "198.51.100.7");

  Request health = Make("GET", "/healthz", {});
  EXPECT_EQ(api_->Handle(health).status, 200);
  Request look = Make("GET", std::string(kReportsPath) + "/VEK-20251103-070509",
                      {{"X-Diagnostics-Read-Key", "read-key"}});
  const Answer found = api_->Handle(look);
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(nlohmann::json::parse(found.body)["reports"].size(), 2u);
}

// Uploads are counted by the label of the key they present once the key is checked, whatever
// their answer; refused keys and uploads held back by the rate limit are not.
TEST_F(ApiTest, UploadsAreCountedByTheirKeysLabel) {
  Metrics metrics(nullptr);
  RateLimiter limiter(60, 6);
  Api api(*handlers_, &limiter, &metrics, false);
  // Replaces the fixture's "up-key", which is why the row that presents it below expects 401.
  handlers_->SetUploadKeys({{"old", "old-0123456789abcdef"}, {"new", "new-0123456789abcdef"}});
  // Naming the labels beforehand gives "retired" a line with 0, though no upload presents its key.
  metrics.UploadKeysKnown({"old", "new", "retired"});
  // The first six rows empty the bucket. Three present the new key, and the 415 among them still
  // counts, so new ends at 3. The two 401 rows have no label to count under. The last row is
  // stopped before its key is looked at, so old stays at 1.
  const struct {
    const char* key;
    const char* type;
    int status;  // 0: screened through
  } uploads[] = {
      {"new-0123456789abcdef", "application/json", 0},
      {"new-0123456789abcdef", "application/json", 0},
      {"new-0123456789abcdef", "text/plain", 415},
      {"old-0123456789abcdef", "application/json", 0},
      {"wrong-0123456789abcdef", "application/json", 401},
      {"up-key", "application/json", 401},
      {"old-0123456789abcdef", "application/json", 429},  // the bucket of six is empty
  };
  for (const auto& u : uploads) {
    auto answer = api.Screen(
        Upload({{"X-Diagnostics-Key", u.key}, {"Content-Type", u.type}, {"Content-Length", "80"}}));
    EXPECT_EQ(answer ? answer->status : 0, u.status) << u.key << " " << u.type;
  }
  const std::string text = metrics.Expose();
  for (const char* line : {"vek_ingest_upload_key_uploads_total{key=\"new\"} 3\n",
                           "vek_ingest_upload_key_uploads_total{key=\"old\"} 1\n",
                           "vek_ingest_upload_key_uploads_total{key=\"retired\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // "default" is the label the constructor gives its single key; with that key replaced, the label
  // must not appear.
  EXPECT_EQ(text.find("key=\"default\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vek::ingest
