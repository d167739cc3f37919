// The service's Prometheus metrics. prometheus-cpp stays inside metrics.cpp; the transport and
// the API report through these plain calls, and the text exposition is served by a listener
// of our own transport, under the same limits as every other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ingest/common/site.h"

namespace vek::ingest {

class Metrics {
 public:
  // database_bytes: the size of the store's files, read at each scrape.
  explicit Metrics(std::function<int64_t()> database_bytes);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void Upload(int status, double seconds);
  void BytesReceived(uint64_t n);
  void ConnectionOpened();
  void ConnectionClosed();
  void ConnectionRefused();
  void RateLimited();
  // An upload that presented the upload key of this label.
  void UploadKey(const std::string& label);
  // The labels of the keys accepted now: each is exposed, at 0 until an upload presents it.
  void UploadKeysKnown(const std::vector<std::string>& labels);

  // More of the exposition, written by a part of the service the transport does not know
  // (the console's incidents), appended at each scrape.
  void AddText(std::function<std::string()> more);

  // The text exposition format.
  std::string Expose();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET /metrics on the metrics listener.
class MetricsSite : public Site {
 public:
  explicit MetricsSite(Metrics& metrics) : metrics_(metrics) {}
  std::optional<Answer> Screen(const Request& head) override;
  Answer Handle(const Request& request) override;

 private:
  Metrics& metrics_;
};

}  // namespace vek::ingest
