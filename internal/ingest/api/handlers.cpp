/*
 * Checks uploads and look-ups, stores and reads the reports, and builds the answers without
 * touching HTTP. An upload passes the head checks, the size limit, the body check and the insert
 * in that order, and the first failure decides the status. A look-up checks the read key before
 * the code, then joins the stored bodies into one JSON text by hand. The upload keys sit in an
 * immutable list behind a shared pointer, so they can be replaced while requests run. Clients get
 * short texts; the details of store failures go to log_error.
 */
#include "internal/ingest/api/handlers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "internal/app/diagnostics/report.h"
#include "internal/ingest/api/analyze.h"
#include "internal/ingest/api/json_scan.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest {

namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

Answer Text(int status, std::string text, std::string diagnostic_id = "") {
  Answer a = TextAnswer(status, std::move(text));
  a.diagnostic_id = std::move(diagnostic_id);
  return a;
}

// A store failure's answer: 503 with Retry-After while the store is out of reach (a database
// outage, another writer holding the file), so agents and proxies know to try again; 500 with
// `text` for the rest.
Answer StoreFailure(const platform::Error& err, std::string text, std::string diagnostic_id) {
  const bool unavailable = platform::Is(err, kStoreUnavailable);
  Answer a = Text(unavailable ? 503 : 500,
                  unavailable ? "storage is not answering, try again later" : std::move(text),
                  std::move(diagnostic_id));
  if (unavailable) a.fields.push_back({"Retry-After", std::to_string(kStoreRetryAfterSeconds)});
  a.log_error = err.Message();
  return a;
}

}  // namespace

bool KeysEqual(std::string_view presented, std::string_view configured) {
  // Two empty strings have the same digest, so without this line an empty header would match a key
  // that was never configured.
  if (configured.empty()) return false;
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  // Hashing brings both sides to 32 bytes, so the comparison below covers the same length whatever
  // was presented. A failed digest counts as no match.
  if (EVP_Digest(presented.data(), presented.size(), a, &na, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(configured.data(), configured.size(), b, &nb, EVP_sha256(), nullptr) != 1 ||
      na != nb) {
    return false;
  }
  return CRYPTO_memcmp(a, b, na) == 0;
}

bool IsJSONContentType(std::string_view content_type) {
  // Without a ';' find returns npos and substr keeps the whole text. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON", whose 16 characters then match in any case.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  media = platform::text::TrimSpace(media);
  constexpr std::string_view kWant = "application/json";
  if (media.size() != kWant.size()) return false;
  for (size_t i = 0; i < media.size(); ++i) {
    if (LowerASCII(media[i]) != kWant[i]) return false;
  }
  return true;
}

// The checks run from the outside in, and the refusal names the first that fails: "[]" is valid
// JSON but gets "body is not a JSON object". Exactly one of the two returned strings is filled.
BodyCheck CheckReportBody(std::string_view body) {
  JSONScan scan = ScanJSON(body);
  if (!scan.valid) return {"", "body is not JSON"};
  if (!scan.is_object) return {"", "body is not a JSON object"};
  if (scan.schema_version != diagnostics::kSchemaVersion) {
    return {"", std::string("schema_version is not ") + diagnostics::kSchemaVersion};
  }
  if (!scan.diagnostic_id || scan.diagnostic_id->empty()) {
    return {"", "diagnostic_id is missing"};
  }
  if (!ValidDiagnosticID(*scan.diagnostic_id))
    return {"", "diagnostic_id is not a diagnostic code"};
  return {std::move(*scan.diagnostic_id), ""};
}

Handlers::Handlers(Store& store, std::string upload_key, std::string read_key, size_t body_limit,
                   Retention* retention)
    : store_(store),
      read_key_(std::move(read_key)),
      body_limit_(body_limit),
      retention_(retention) {
  std::vector<UploadKey> keys;
  // With an empty upload_key the list stays empty, and every upload is refused with 401 until
  // SetUploadKeys brings keys.
  if (!upload_key.empty()) keys.push_back({kDefaultUploadKeyLabel, std::move(upload_key)});
  SetUploadKeys(std::move(keys));
}

void Handlers::SetUploadKeys(std::vector<UploadKey> keys) {
  // The new list is built before the lock is taken, so the lock covers just the swap. Afterwards
  // fresh holds the old list and, being declared before the lock, lets go of it once the mutex is
  // free.
  auto fresh = std::make_shared<const std::vector<UploadKey>>(std::move(keys));
  std::lock_guard lock(upload_keys_mu_);
  upload_keys_.swap(fresh);
}

Handlers::UploadKeys Handlers::CurrentUploadKeys() const {
  std::lock_guard lock(upload_keys_mu_);
  return upload_keys_;
}

std::optional<std::string> Handlers::UploadKeyLabel(
    std::optional<std::string_view> presented) const {
  if (!presented) return std::nullopt;
  // This copy of the pointer keeps the list alive until the label is copied out, even if the keys
  // are replaced meanwhile; found points into it.
  const UploadKeys keys = CurrentUploadKeys();
  const UploadKey* found = nullptr;
  // Every key is compared, so the time taken does not tell which one matched.
  for (const UploadKey& k : *keys) {
    // KeysEqual has to stand first: with the operands the other way round, && would skip the
    // comparisons after a match. If two entries hold the same key, the first one's label is used.
    if (KeysEqual(*presented, k.key) && found == nullptr) found = &k;
  }
  if (found == nullptr) return std::nullopt;
  return found->label;
}

std::optional<Answer> Handlers::ScreenUpload(std::optional<std::string_view> key,
                                             std::string_view content_type,
                                             std::string* key_label) const {
  auto label = UploadKeyLabel(key);
  // The key comes first, so a client without one is not told whether the store is full.
  if (!label) return Text(401, "missing or wrong upload key");
  if (key_label != nullptr) *key_label = std::move(*label);
  if (!IsJSONContentType(content_type)) {
    return Text(415, "Content-Type must be application/json");
  }
  if (retention_ != nullptr && retention_->Full()) {
    Answer a = Text(507, "storage is full");
    a.log_error = "the stored reports have reached -max-store-size";
    return a;
  }
  return std::nullopt;
}

Answer Handlers::HandleHealth() const {
  if (auto err = store_.Check()) {
    Answer a = Text(503, "storage is not answering");
    a.log_error = err->Message();
    return a;
  }
  return Text(200, "ok");
}

Answer Handlers::HandleUpload(const Upload& upload) const {
  // Checked again although the head was screened, since the keys or the room in the store may have
  // changed while the body came in. No key_label is asked for here.
  if (auto refusal = ScreenUpload(upload.key, upload.content_type)) return std::move(*refusal);
  // Measured before the body is parsed, so an oversized one costs no scan. A body of exactly
  // body_limit_ bytes is accepted.
  if (upload.body.size() > body_limit_) return Text(413, "report too large");
  BodyCheck check = CheckReportBody(upload.body);
  if (!check.refusal.empty()) return Text(400, check.refusal);

  platform::MaybeError index_failure;
  auto id = store_.Insert(check.diagnostic_id, upload.received_at, upload.sender, upload.body,
                          &index_failure);
  if (!id) return StoreFailure(id.error(), "report not stored", check.diagnostic_id);

  platform::json::Writer w;
  w.BeginObject();
  w.MemberInt("id", *id);
  w.Member("diagnostic_id", check.diagnostic_id);
  w.Member("received_at", platform::text::FormatRFC3339Nano(upload.received_at));
  w.EndObject();
  Answer a;
  a.status = 201;
  a.content_type = "application/json";
  a.body = w.Take();
  // The report is already stored when the index fails, so the client still gets 201 and the
  // failure goes to the log alone.
  if (index_failure) a.log_error = "search index: " + index_failure->Message();
  a.diagnostic_id = std::move(check.diagnostic_id);
  return a;
}

Answer Handlers::HandleLookup(std::optional<std::string_view> read_key,
                              std::string_view diagnostic_id) const {
  // An empty configured read key turns look-ups off: KeysEqual then matches nothing, and each one
  // gets 401.
  if (!read_key || !KeysEqual(*read_key, read_key_)) {
    return Text(401, "missing or wrong read key", std::string(diagnostic_id));
  }
  if (!ValidDiagnosticID(diagnostic_id)) return Text(400, "not a diagnostic code");
  auto newest = store_.FindNewest(diagnostic_id, kLookupMaxReports, kLookupMaxBytes);
  if (!newest) return StoreFailure(newest.error(), "look-up failed", std::string(diagnostic_id));
  std::vector<StoredReport>* found = &newest->reports;
  // Has to come before the all_of below, which is true for an empty list and would turn this 404
  // into a 500.
  if (found->empty())
    return Text(404, "no report with this diagnostic code", std::string(diagnostic_id));
  // A damaged row is named in the log and marked in the answer; the others still go out.
  std::string damaged;
  for (const StoredReport& r : *found) {
    if (!r.damage) continue;
    if (!damaged.empty()) damaged += "; ";
    damaged += r.damage->Message();
  }
  // One undamaged report is enough for a 200; the 500 is for a code whose reports are all damaged.
  if (std::ranges::all_of(*found, [](const StoredReport& r) { return r.damage.has_value(); })) {
    Answer a = Text(500, "stored report is damaged", std::string(diagnostic_id));
    a.log_error = std::move(damaged);
    return a;
  }

  Answer a;
  a.status = 200;
  a.content_type = "application/json";
  a.diagnostic_id = std::string(diagnostic_id);
  a.log_error = std::move(damaged);
  std::string& out = a.body;
  {
    platform::json::Writer w;
    w.BeginObject();
    w.Member("diagnostic_id", diagnostic_id);
    w.Key("more");
    w.Bool(newest->more);
    w.Key("reports");
    // The empty array must stay the last member: the text then ends in "[]}", and cutting its last
    // two characters leaves the array open for the entries. The "]}" added after the loop closes
    // it again.
    w.BeginArray();
    w.EndArray();
    w.EndObject();
    out = w.Take();
  }
  // The stored bodies go into the answer as they are: `"reports":[` is reopened and each
  // entry's metadata object gets its report. Bodies stored by this program passed the JSON
  // check when they came in; rows of the first layout may hold anything, and go out as null.
  out.resize(out.size() - 2);
  // One allocation for the answer, and each report's copy freed once it is in: a look-up
  // holds its reports about once, not three times.
  size_t total = out.size() + 2;
  // An estimate: 160 bytes stand for the rest of an entry, and the findings are not measured. If
  // it falls short, the string simply grows.
  for (const StoredReport& r : *found) total += r.body.size() + r.sender.size() + 160;
  out.reserve(total);
  for (size_t i = 0; i < found->size(); ++i) {
    StoredReport& r = (*found)[i];
    platform::json::Writer w;
    w.BeginObject();
    w.MemberInt("id", r.id);
    w.Member("diagnostic_id", r.diagnostic_id);
    w.Member("received_at", platform::text::FormatRFC3339Nano(r.received_at));
    w.Member("sender", r.sender);
    if (r.damage) {
      w.Key("damaged");
      w.Bool(true);
    }
    w.EndObject();
    std::string entry = w.Take();
    // Drops the closing brace, so that report and findings become members of the same object; the
    // push_back at the end of the loop body restores it.
    entry.pop_back();
    if (i > 0) out.push_back(',');
    out += entry;
    out += ",\"report\":";
    // A body goes in unescaped, so a single invalid one would break the whole answer. Damaged rows
    // skip the scan and get null for both members.
    const bool usable = !r.damage && ScanJSON(r.body).valid;
    out += usable ? std::string_view(r.body) : "null";
    out += ",\"findings\":";
    out += usable ? FindingsJSONOf(r.body) : "null";
    // Swapping with an empty temporary releases the buffer, where clear() could keep its capacity.
    // It must follow FindingsJSONOf, the last reader of the body.
    std::string().swap(r.body);
    out.push_back('}');
  }
  out += "]}";
  return a;
}

}  // namespace vek::ingest
