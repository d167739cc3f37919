#include "internal/ingest/console/code_match.h"

#include <gtest/gtest.h>

#include <random>

namespace vek::ingest::console {
namespace {

TEST(CodeEdits, CountsEachKindOfSlipAsOne) {
  const struct {
    std::string_view a, b;
    int edits;
  } cases[] = {
      {"ED2ED8AE", "ED2ED8AE", 0},     {"ED2ED8AE", "ED2ED8AF", 1},  // a wrong character
      {"ED2ED8AE", "ED2ED8A", 1},                                    // one missing
      {"ED2ED8AE", "ED2EDD8AE", 1},                                  // one extra
      {"ED2ED8AE", "DE2ED8AE", 1},                                   // two neighbours swapped
      {"ED2ED8AE", "E2DED8EA", 2},                                   // two swaps
      {"ED2ED8AE", "D2ED8AEX", 2},  // one dropped at the start, one added at the end
      {"ED2ED8AE", "0D2ED8A", 2},   // a wrong one and a missing one
      {"ED2ED8AE", "12345678", 3},  // nothing alike: more than two
      {"ED2ED8AE", "ED2E", 3},      // too short to be near
      {"ED2ED8AE", "ED2ED8AE1234", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeEdits(c.a, c.b), c.edits) << c.a << " " << c.b;
    EXPECT_EQ(CodeEdits(c.b, c.a), c.edits) << c.b << " " << c.a;
  }
}

// Whether a stored tail holds one of the probes at its piece's place.
bool Holds(const std::string& stored, const std::vector<CodeProbe>& probes) {
  static constexpr size_t kStart[] = {0, 3, 6}, kLength[] = {3, 3, 2};
  for (const CodeProbe& p : probes) {
    if (stored.substr(kStart[p.piece], kLength[p.piece]) == p.text) return true;
  }
  return false;
}

// Every code within two edits of the typed one holds a probe of it, so the look-up by the
// pieces' indexes misses none: random codes, each slipped in random ways.
TEST(ProbesFor, EveryCodeWithinTwoEditsHoldsOne) {
  std::mt19937 rng(7);
  const char hex[] = "0123456789ABCDEF";
  auto digit = [&] { return hex[rng() % 16]; };
  for (int n = 0; n < 20000; ++n) {
    std::string stored;
    for (int i = 0; i < 8; ++i) stored.push_back(digit());
    std::string typed = stored;
    const int slips = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < slips; ++k) {
      const size_t at = rng() % (typed.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < typed.size()) typed[at] = digit();
          break;
        case 1:
          typed.insert(typed.begin() + static_cast<long>(at), digit());
          break;
        case 2:
          if (at < typed.size()) typed.erase(at, 1);
          break;
        default:
          if (at + 1 < typed.size()) std::swap(typed[at], typed[at + 1]);
      }
    }
    if (CodeEdits(typed, stored) > kNearEdits) continue;  // two swaps may overlap
    ASSERT_TRUE(Holds(stored, ProbesFor(typed))) << stored << " typed " << typed;
  }
}

TEST(ProbesFor, NoneForATailTooShortOrLongAndNoneOfNonHex) {
  EXPECT_TRUE(ProbesFor("ED2ED").empty());
  EXPECT_TRUE(ProbesFor("ED2ED8AE123").empty());
  EXPECT_FALSE(ProbesFor("ED2ED8").empty());
  for (const CodeProbe& p : ProbesFor("EDXED8AE")) {
    EXPECT_EQ(p.text.find('X'), std::string::npos) << p.text;
  }
  // Each piece at its own place and two either side, once each.
  const std::vector<CodeProbe> probes = ProbesFor("ED2ED8AE");
  EXPECT_EQ(std::count_if(probes.begin(), probes.end(),
                          [](const CodeProbe& p) { return p.piece == 1 && p.text == "ED8"; }),
            1);
}

TEST(Nearest, FewestEditsFirstThenNewestAndEachReportOnce) {
  const std::vector<CodeCandidate> candidates = {
      {1, "ED2ED8AF", 100},  // one edit, old
      {2, "ED2ED8AE", 50},   // none: the code with another date
      {3, "ED2ED8BF", 300},  // two edits, newest
      {4, "ED2ED8A0", 200},  // one edit, newer than 1
      {5, "00000000", 400},  // far
      {1, "ED2ED8AF", 100},  // a row met by two probes
  };
  const std::vector<std::string> tails = {"ED2ED8AE"};
  std::vector<int64_t> ids;
  for (const NearCode& n : Nearest(tails, candidates, 10)) ids.push_back(n.report_id);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 4, 1, 3}));
  ids.clear();
  for (const NearCode& n : Nearest(tails, candidates, 2)) ids.push_back(n.report_id);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 4}));
  // Of two readings, the nearer counts.
  const std::vector<std::string> two = {"00000001", "ED2ED8BF"};
  const auto near = Nearest(two, candidates, 10);
  ASSERT_FALSE(near.empty());
  EXPECT_EQ(near.front().report_id, 3);
  EXPECT_EQ(near.front().edits, 0);
}

}  // namespace
}  // namespace vek::ingest::console
