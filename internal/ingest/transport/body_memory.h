// Request bodies held in memory, counted as their bytes arrive, over every connection and per
// client (its ClientKey, net.h: an IPv4 address or an IPv6 prefix). A declared length costs
// nothing until its bytes come.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vek::ingest {

class BodyMemory {
 public:
  explicit BodyMemory(uint64_t limit) : limit_(limit) {}

  // What one body holds. Begin before its first byte, Release once its answer is sent.
  struct Hold {
    std::string key;
    uint64_t generation = 0;
    uint64_t bytes = 0;
    bool open = false;
  };

  enum class Grant {
    kRefused,
    kGranted,
    // Granted after taking back the memory of addresses above their share: their bodies'
    // holds are now Revoked, and the sessions that read them should be told.
    kGrantedRevoking,
  };

  void Begin(Hold& hold, std::string key);
  // n more bytes of the body arrived. Each address may hold the whole limit while it is alone,
  // and 1/N of it once N addresses have bodies in progress: when the limit is reached, an
  // address within its share takes the memory back from those above theirs.
  Grant Grow(Hold& hold, uint64_t n);
  // The body's memory was taken back: its reading must end.
  bool Revoked(const Hold& hold) const;
  void Release(Hold& hold);

  uint64_t Held() const;

 private:
  struct PerKey {
    uint64_t bytes = 0;
    uint64_t generation = 0;
    size_t bodies = 0;
  };

  const uint64_t limit_;
  mutable std::mutex mu_;
  uint64_t held_ = 0;
  std::unordered_map<std::string, PerKey> keys_;
};

}  // namespace vek::ingest
