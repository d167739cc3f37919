/*
 * Routes the requests of the upload listener to the handlers in two steps. Screen sees the head
 * and either answers at once or returns nothing, which lets the request go on; Handle then takes
 * the full request. Both ask Find, so they agree on the route. An upload's answer passes through
 * Counted on its way out, while look-ups, health checks and the static peer touch neither the
 * limiter nor the metrics.
 */
#include "internal/ingest/api/api.h"

#include <string>

namespace vek::ingest {

namespace {

Answer MethodNotAllowed(const char* allow) {
  Answer a = TextAnswer(405, "method not allowed");
  a.fields.push_back({"Allow", allow});
  return a;
}

double SecondsSince(const platform::Time& t) {
  return std::chrono::duration<double>(platform::Sub(platform::Now(), t)).count();
}

}  // namespace

Api::Route Api::Find(const Request& head, Answer* refusal) const {
  const std::string_view path = head.path;
  const std::string_view reports = kReportsPath;
  if (path == reports) {
    if (head.method == "POST") return Route::kUpload;
    *refusal = MethodNotAllowed("POST");
    return Route::kNone;
  }
  // Exactly one non-empty segment may follow the reports path: "/X" after it matches, a bare "/"
  // fails the size test, and "/X/y" fails the search for a second slash. The last two end in 404.
  if (path.starts_with(reports) && path.size() > reports.size() + 1 &&
      path[reports.size()] == '/' && path.find('/', reports.size() + 1) == std::string::npos) {
    if (head.method == "GET") return Route::kLookup;
    *refusal = MethodNotAllowed("GET");
    return Route::kNone;
  }
  if (path == "/healthz") {
    if (head.method == "GET") return Route::kHealth;
    *refusal = MethodNotAllowed("GET");
    return Route::kNone;
  }
  if (bench_static_ && path == "/bench/static" && head.method == "POST") {
    return Route::kBenchStatic;
  }
  *refusal = TextAnswer(404, "not found");
  return Route::kNone;
}

Answer Api::Counted(const Request& head, Answer answer) {
  if (metrics_ != nullptr) metrics_->Upload(answer.status, SecondsSince(head.received_at));
  return answer;
}

std::optional<Answer> Api::Screen(const Request& head) {
  Answer refusal;
  const Route route = Find(head, &refusal);
  if (route == Route::kNone) return refusal;
  if (route != Route::kUpload) return std::nullopt;
  if (limiter_ != nullptr) {
    // Taken before the key is checked, so an upload with a wrong key uses up the sender's
    // allowance too. A positive result is the wait sent in Retry-After.
    if (const int64_t wait = limiter_->Take(head.client_key, platform::MonoClock::now());
        wait > 0) {
      if (metrics_ != nullptr) metrics_->RateLimited();
      Answer a = TextAnswer(429, "too many uploads from this address, try again later");
      a.fields.push_back({"Retry-After", std::to_string(wait)});
      return Counted(head, std::move(a));
    }
  }
  const auto content_type = head.Header("Content-Type");
  std::string key_label;
  auto refused = handlers_.ScreenUpload(head.Header("X-Diagnostics-Key"), content_type.value_or(""),
                                        &key_label);
  // Counted once the key is known, whatever the upload's answer turns out to be.
  if (metrics_ != nullptr && !key_label.empty()) metrics_->UploadKey(key_label);
  if (refused) return Counted(head, std::move(*refused));
  // Either header will do, since a chunked upload carries Transfer-Encoding and no Content-Length.
  if (!head.Header("Content-Length") && !head.Header("Transfer-Encoding")) {
    return Counted(head, TextAnswer(411, "Content-Length is required"));
  }
  return std::nullopt;
}

Answer Api::Handle(const Request& request) {
  Answer refusal;
  switch (Find(request, &refusal)) {
    case Route::kNone:
      return refusal;
    case Route::kHealth:
      return handlers_.HandleHealth();
    case Route::kLookup:
      return handlers_.HandleLookup(
          request.Header("X-Diagnostics-Read-Key"),
          std::string_view(request.path).substr(std::string_view(kReportsPath).size() + 1));
    case Route::kBenchStatic: {
      // The benchmark's peer: the same connection, TLS and body reading, and no storage.
      Answer a;
      a.status = 201;
      a.content_type = "application/json";
      a.body = R"({"id":1,"diagnostic_id":"static","received_at":"2025-01-01T00:00:00Z"})";
      return a;
    }
    case Route::kUpload:
      break;
  }
  // The body and sender are views, so the request must outlive the HandleUpload call.
  Upload upload;
  upload.key = request.Header("X-Diagnostics-Key");
  upload.content_type = request.Header("Content-Type").value_or("");
  upload.body = request.body;
  upload.sender = request.sender;
  upload.received_at = request.received_at;
  // Screen counts an upload only when it refuses it, so one that got through is counted here for
  // the first time.
  return Counted(request, handlers_.HandleUpload(upload));
}

}  // namespace vek::ingest
