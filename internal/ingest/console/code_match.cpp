#include "internal/ingest/console/code_match.h"

#include <algorithm>
#include <array>
#include <map>

namespace vek::ingest::console {
namespace {

constexpr size_t kTail = 8;
// Where each piece starts in a stored tail, and its length.
constexpr std::array<size_t, kCodePieces> kStart = {0, 3, 6};
constexpr std::array<size_t, kCodePieces> kLength = {3, 3, 2};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Each piece's text at its place in the tail, moved by up to kNearEdits, added to `out` once.
void AddProbes(std::string_view tail, std::vector<CodeProbe>& out) {
  for (int piece = 0; piece < kCodePieces; ++piece) {
    const auto start = static_cast<long>(kStart[piece]);
    for (long shift = -kNearEdits; shift <= kNearEdits; ++shift) {
      const long at = start + shift;
      if (at < 0 || static_cast<size_t>(at) + kLength[piece] > tail.size()) continue;
      std::string text(tail.substr(static_cast<size_t>(at), kLength[piece]));
      if (!std::all_of(text.begin(), text.end(), IsHex)) continue;
      const bool seen = std::any_of(out.begin(), out.end(), [&](const CodeProbe& p) {
        return p.piece == piece && p.text == text;
      });
      if (!seen) out.push_back({piece, std::move(text)});
    }
  }
}

}  // namespace

std::vector<CodeProbe> ProbesFor(std::string_view tail) {
  std::vector<CodeProbe> out;
  if (tail.size() + kNearEdits < kTail || tail.size() > kTail + kNearEdits) return out;
  AddProbes(tail, out);
  // A swap of neighbours across two pieces spoils both, and one more edit the third: the
  // tail with each swap undone leaves one edit, and a piece whole.
  std::string swapped(tail);
  for (size_t i = 0; i + 1 < swapped.size(); ++i) {
    if (swapped[i] == swapped[i + 1]) continue;
    std::swap(swapped[i], swapped[i + 1]);
    AddProbes(swapped, out);
    std::swap(swapped[i], swapped[i + 1]);
  }
  return out;
}

int CodeEdits(std::string_view a, std::string_view b) {
  constexpr int kOver = kNearEdits + 1;
  if (a.size() > b.size() + kNearEdits || b.size() > a.size() + kNearEdits) return kOver;
  if (a.size() > kTail + kNearEdits || b.size() > kTail + kNearEdits) return kOver;
  // Three rows of the table: i - 2, i - 1 and i (the tails are short: kTail + kNearEdits).
  std::array<int, kTail + kNearEdits + 1> two{}, one{}, row{};
  for (size_t j = 0; j <= b.size(); ++j) one[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = static_cast<int>(i);
    int least = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({one[j] + 1, row[j - 1] + 1, one[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], two[j - 2] + 1);
      }
      least = std::min(least, row[j]);
    }
    if (least > kNearEdits) return kOver;
    std::swap(two, one);
    std::swap(one, row);
  }
  return std::min(one[b.size()], kOver);
}

std::vector<NearCode> Nearest(std::span<const std::string> tails,
                              std::span<const CodeCandidate> candidates, size_t limit) {
  std::map<int64_t, NearCode> best;
  for (const CodeCandidate& c : candidates) {
    for (const std::string& tail : tails) {
      const int edits = CodeEdits(tail, c.code_hex);
      if (edits > kNearEdits) continue;
      auto [it, added] =
          best.try_emplace(c.report_id, NearCode{c.report_id, edits, c.received_micros});
      if (!added) it->second.edits = std::min(it->second.edits, edits);
    }
  }
  std::vector<NearCode> out;
  out.reserve(best.size());
  for (const auto& [id, near] : best) out.push_back(near);
  std::sort(out.begin(), out.end(), [](const NearCode& a, const NearCode& b) {
    if (a.edits != b.edits) return a.edits < b.edits;
    if (a.received_micros != b.received_micros) return a.received_micros > b.received_micros;
    return a.report_id > b.report_id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace vek::ingest::console
