// Codes near a mistyped one: which pieces to look up (CodeProbe), how far a stored code is from
// the typed one (substitutions, insertions, deletions and swaps of neighbours), and the nearest
// of the candidates a look-up found.
//
// Two edits or fewer leave at least one of a code's three pieces (see CodeProbe) whole, at its
// place moved by no more than two characters, unless one is a swap across two pieces: the
// probes are each piece's text at those places of the typed tail and of the tail with each
// swap of neighbours undone, and every stored code within two edits holds one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ingest/console/console_store.h"

namespace vek::ingest::console {

// How far back the suggestions look, and how many they offer.
inline constexpr int kNearCodeDays = 14;
inline constexpr size_t kNearCodes = 10;
// The most edits a suggested code may be from the typed one.
inline constexpr int kNearEdits = 2;

// The probes of a typed tail (upper case); none for a tail no code within kNearEdits can
// have, or holding no hex digits where a probe would be.
std::vector<CodeProbe> ProbesFor(std::string_view tail);

// The edits from a to b (optimal string alignment: substitution, insertion, deletion and the
// swap of two neighbours each count one), or kNearEdits + 1 when there are more.
int CodeEdits(std::string_view a, std::string_view b);

struct NearCode {
  int64_t report_id = 0;
  int edits = 0;
  int64_t received_micros = 0;
};

// The candidates within kNearEdits of any of the typed tails, fewest edits first, then newest
// first, each report once, at most `limit`.
std::vector<NearCode> Nearest(std::span<const std::string> tails,
                              std::span<const CodeCandidate> candidates, size_t limit);

}  // namespace vek::ingest::console
