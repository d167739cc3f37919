/*
 * Counts body bytes per key and in total under one mutex, refusing growth past a key's share. A
 * hold goes through Begin, Grow as bytes arrive, then Release, needed even after revocation.
 * Taking memory back zeroes a key's count and bumps its generation, so holds carrying the older
 * number are refused by Grow and reported by Revoked.
 */
#include "internal/ingest/transport/body_memory.h"

#include <algorithm>
#include <vector>

namespace vek::ingest {

void BodyMemory::Begin(Hold& hold, std::string key) {
  std::lock_guard lock(mu_);
  PerKey& k = keys_[key];
  ++k.bodies;
  hold = Hold{std::move(key), k.generation, 0, true};
}

BodyMemory::Grant BodyMemory::Grow(Hold& hold, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(hold.key);
  if (!hold.open || it == keys_.end() || it->second.generation != hold.generation) {
    return Grant::kRefused;
  }
  // Rounds down: a limit of 100 over three keys gives 33 each.
  const uint64_t share = limit_ / std::max<size_t>(1, keys_.size());
  if (it->second.bytes + n > share) return Grant::kRefused;
  Grant grant = Grant::kGranted;
  if (held_ + n > limit_) {
    std::vector<std::pair<uint64_t, PerKey*>> over;
    for (auto& [key, k] : keys_) {
      if (k.bytes > share && key != hold.key) over.emplace_back(k.bytes, &k);
    }
    std::sort(over.begin(), over.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    // Largest first, until n fits: if one of two keys holds all 100, a request for 10 drops the
    // 100 and leaves 10 held.
    for (auto& [bytes, k] : over) {
      if (held_ + n <= limit_) break;
      held_ -= k->bytes;
      k->bytes = 0;
      ++k->generation;
      grant = Grant::kGrantedRevoking;
    }
    if (held_ + n > limit_) return Grant::kRefused;
  }
  it->second.bytes += n;
  held_ += n;
  hold.bytes += n;
  return grant;
}

bool BodyMemory::Revoked(const Hold& hold) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(hold.key);
  return hold.open && (it == keys_.end() || it->second.generation != hold.generation);
}

void BodyMemory::Release(Hold& hold) {
  if (!hold.open) return;
  std::lock_guard lock(mu_);
  auto it = keys_.find(hold.key);
  if (it != keys_.end()) {
    // A revoked hold's bytes were already given back.
    if (it->second.generation == hold.generation) {
      it->second.bytes -= hold.bytes;
      held_ -= hold.bytes;
    }
    // Revoked bodies count too, so a key's generation outlasts its open holds and can restart at 0
    // once erased.
    if (--it->second.bodies == 0) keys_.erase(it);
  }
  hold = Hold{};
}

uint64_t BodyMemory::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace vek::ingest
