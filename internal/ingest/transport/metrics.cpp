/*
 * Counts uploads, bytes and connections in one private Prometheus registry and renders them as
 * text. Reporting calls update a metric directly, or first find its labelled child under a mutex.
 * A scrape passes MetricsSite::Screen, then Handle calls Expose, which refreshes the database
 * size, serializes the registry and appends the text of the registered callbacks. That callback
 * list has no lock, so AddText calls must be finished before scrapes begin.
 */
#include "internal/ingest/transport/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <mutex>
#include <vector>

namespace vek::ingest {

struct Metrics::Impl {
  std::function<int64_t()> database_bytes;
  std::vector<std::function<std::string()>> more;
  // Must stay above the references below: members are initialized in declaration order, and each
  // reference is bound to an object this registry owns.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& uploads =
      prometheus::BuildCounter()
          .Name("vek_ingest_uploads_total")
          .Help("Upload requests answered, by HTTP status")
          .Register(*registry);
  prometheus::Counter& bytes = prometheus::BuildCounter()
                                   .Name("vek_ingest_received_bytes_total")
                                   .Help("Request body bytes received")
                                   .Register(*registry)
                                   .Add({});
  // Bounds are inclusive upper limits in seconds: 0.03 s first counts in the 0.05 bucket, and
  // anything over 10 s only in +Inf.
  prometheus::Histogram& latency =
      prometheus::BuildHistogram()
          .Name("vek_ingest_upload_duration_seconds")
          .Help("Time from a complete upload head to its answer")
          .Register(*registry)
          .Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                           1, 2.5, 5, 10});
  prometheus::Gauge& open = prometheus::BuildGauge()
                                .Name("vek_ingest_open_connections")
                                .Help("Connections open now")
                                .Register(*registry)
                                .Add({});
  prometheus::Counter& refused = prometheus::BuildCounter()
                                     .Name("vek_ingest_refused_connections_total")
                                     .Help("Connections refused over a connection cap")
                                     .Register(*registry)
                                     .Add({});
  prometheus::Counter& limited = prometheus::BuildCounter()
                                     .Name("vek_ingest_rate_limited_total")
                                     .Help("Uploads answered 429 by the per-sender rate limit")
                                     .Register(*registry)
                                     .Add({});
  prometheus::Gauge& db_size = prometheus::BuildGauge()
                                   .Name("vek_ingest_database_bytes")
                                   .Help("Size of the database files")
                                   .Register(*registry)
                                   .Add({});
  prometheus::Family<prometheus::Counter>& key_uploads =
      prometheus::BuildCounter()
          .Name("vek_ingest_upload_key_uploads_total")
          .Help("Uploads that presented the upload key of this label")
          .Register(*registry);
  std::mutex mu;  // the label maps
  // Borrowed pointers: the families own the counters, and nothing here removes one, so they stay
  // valid as long as the registry.
  std::map<int, prometheus::Counter*> by_status;
  std::map<std::string, prometheus::Counter*, std::less<>> by_key;

  // A new label gets a null slot from operator[], which is then filled with a counter at 0. The
  // reference may be used after the lock is released, since the counter itself is thread-safe.
  prometheus::Counter& KeyCounter(const std::string& label) {
    std::lock_guard lock(mu);
    auto& slot = by_key[label];
    if (slot == nullptr) slot = &key_uploads.Add({{"key", label}});
    return *slot;
  }
};

Metrics::Metrics(std::function<int64_t()> database_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->database_bytes = std::move(database_bytes);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Metrics::~Metrics() = default;

void Metrics::Upload(int status, double seconds) {
  prometheus::Counter* c = nullptr;
  {
    // Held for the lookup only; the increment and the histogram do their own synchronization.
    std::lock_guard lock(impl_->mu);
    auto& slot = impl_->by_status[status];
    if (slot == nullptr) slot = &impl_->uploads.Add({{"status", std::to_string(status)}});
    c = slot;
  }
  c->Increment();
  impl_->latency.Observe(seconds);
}

// The counter holds a double, so totals are exact up to 2^53 bytes.
void Metrics::BytesReceived(uint64_t n) { impl_->bytes.Increment(static_cast<double>(n)); }
void Metrics::ConnectionOpened() { impl_->open.Increment(); }
void Metrics::ConnectionClosed() { impl_->open.Decrement(); }
void Metrics::ConnectionRefused() { impl_->refused.Increment(); }
void Metrics::RateLimited() { impl_->limited.Increment(); }
void Metrics::UploadKey(const std::string& label) { impl_->KeyCounter(label).Increment(); }

// The lookup alone creates the sample, so the returned counter is ignored.
void Metrics::UploadKeysKnown(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) impl_->KeyCounter(label);
}

std::string Metrics::Expose() {
  // Set before Collect, or the text would carry the previous scrape's size. Without a callback the
  // gauge stays at 0.
  if (impl_->database_bytes) impl_->db_size.Set(static_cast<double>(impl_->database_bytes()));
  std::string out = prometheus::TextSerializer().Serialize(impl_->registry->Collect());
  // Appended as is, in order of registration, so each callback must return whole lines ending in a
  // newline.
  for (const auto& more : impl_->more) out += more();
  return out;
}

void Metrics::AddText(std::function<std::string()> more) { impl_->more.push_back(std::move(more)); }

// The path is judged before the method: POST to another path gets 404, POST to /metrics gets 405.
// An empty result lets the request go on to Handle, which checks neither again.
std::optional<Answer> MetricsSite::Screen(const Request& head) {
  if (head.path != "/metrics") return TextAnswer(404, "not found");
  if (head.method != "GET") {
    Answer a = TextAnswer(405, "method not allowed");
    a.fields.push_back({"Allow", "GET"});
    return a;
  }
  return std::nullopt;
}

Answer MetricsSite::Handle(const Request&) {
  Answer a;
  a.status = 200;
  a.content_type = "text/plain; version=0.0.4; charset=utf-8";
  a.body = metrics_.Expose();
  return a;
}

}  // namespace vek::ingest
