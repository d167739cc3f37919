/*
 * Runs the same texts through ScanJSON and nlohmann/json and requires the same verdict. The texts
 * are hand-picked cases, random edits of a small report, and faults placed at successive offsets
 * of a long string; the last test states the expected members itself. Reference supplies the
 * expected verdict and gives nullopt where the two parsers rightly differ, so a caller has to look
 * before it dereferences. The random test also compares the two picked-up members with the decoded
 * document.
 */
#include "internal/ingest/api/json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace vek::ingest {
namespace {

// nlohmann/json's verdict, the reference. It refuses numbers beyond a double's range, which
// RFC 8259 allows and the scanner accepts: those inputs are left out of the comparison.
std::optional<bool> Reference(std::string_view text) {
  try {
    // parse throws on bad input, so getting past this line is itself the verdict.
    const auto doc = nlohmann::json::parse(text);
    (void)doc;
    return true;
  } catch (const nlohmann::json::exception& e) {
    // An overflow comes as out_of_range, not as parse_error.
    if (std::string_view(e.what()).find("number overflow") != std::string_view::npos) {
      // No verdict rather than false: the scanner accepts such a number, so false would turn a
      // known difference into a failure. The random edits can get here, for instance when 1.5e-3
      // becomes 1.5e993.
      return std::nullopt;
    }
    return false;
  }
}

TEST(ScanJSON, AgreesWithNlohmannOnHandPickedCases) {
  const std::string cases[] = {
      "{}",
      "[]",
      "0",
      "-0",
      "-0.5e+10",
      "1E5",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "0x10",
      "true",
      "tru",
      "nul",
      "null ",
      " \t\r\n{ } \n",
      "{\"a\":1,}",
      "[1,]",
      "[,1]",
      "{\"a\"}",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "[1 2]",
      "\"abc",
      "\"a\\\"b\"",
      "\"\\u00e9\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\uD83D\"",
      "\"\\uDE00\"",
      "\"\\uD83Dx\"",
      "\"\\u12G4\"",
      "\"\\x\"",
      "\"tab\there\"",
      "\"nul\0\"",
      "\"Ответ\"",
      "\"\xc3\x28\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xc0\xaf\"",
      "\"\xff\"",
      "\"abcdefgh\\\\ijklmnop\"",
      "\"abcdefghijklmnopqrstuvwxyz0123456789\"",
      "{\"a\":[{\"b\":[null,true,false,-1.25e-3]}]}",
      "{} {}",
      "[]]",
      "",
      std::string(600, '[') + std::string(600, ']'),
      std::string(100, '[') + std::string(100, ']'),
  };
  for (const std::string& c : cases) {
    // A string made from a char pointer ends at the first NUL, so the array holds only the four
    // characters "nul, and the literal compared with it is cut the same way. The explicit length
    // of 6 brings back the NUL and the closing quote.
    const std::string text = c == "\"nul\0\"" ? std::string("\"nul\0\"", 6) : c;
    auto want = Reference(text);
    if (!want) continue;
    // The scanner refuses deep nesting that the reference takes.
    if (text.size() == 1200) {
      // The size singles out the array nested 600 deep, 600 opening and 600 closing brackets. The
      // one nested 100 deep goes through the ordinary comparison below.
      EXPECT_FALSE(ScanJSON(text).valid);
      continue;
    }
    EXPECT_EQ(ScanJSON(text).valid, *want) << text;
  }
}

TEST(ScanJSON, AgreesWithNlohmannOnMutatedReports) {
  const std::string base =
      R"({"schema_version":"diagnostics.report.v1","diagnostic_id":"VEK-20251103-09AF3C7E",)"
      R"("runtime":{"num_cpu":8,"pid":-42,"load":1.5e-3},"targets":[{"host":"app"}],)"
      R"("commands":[{"stdout":"Ответ от 10.0.0.1: время=12мс\r\n\t\"q\" \\ \/ \u00e9 \uD83D\uDE00",)"
      R"("args":["-n","4"],"ok":true,"err":null,"x":false}]})";
  // If the base were invalid, nearly all edits of it would be too, and the comparison would see
  // little but refusals.
  ASSERT_TRUE(ScanJSON(base).valid);
  // Bare UTF-8 lead and continuation bytes stand beside JSON's own characters, so that edits break
  // the encoding as well as the grammar.
  const char alphabet[] = "{}[]\":,\\u0123456789eE+-.tfn \t\nabcXD\x80\xbf\xc3\xe0\xed\xf0\xf4\xff";
  // The fixed seed makes every run produce the same texts, so a failure can be repeated and the
  // counts checked at the end do not drift.
  std::mt19937 rng(20251103);
  int compared = 0, valid = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may be one past the end. An insertion there appends; a replacement or an
      // erasure there is skipped by its bounds check and leaves the text as it was.
      const size_t at = rng() % (text.size() + 1);
      // The - 1 leaves out the literal's closing NUL, which nlohmann would take for the end of its
      // input.
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<ptrdiff_t>(at), c);
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    auto want = Reference(text);
    if (!want) continue;
    ++compared;
    valid += *want ? 1 : 0;
    const JSONScan got = ScanJSON(text);
    ASSERT_EQ(got.valid, *want) << text;
    if (got.valid && got.is_object) {
      // The picked-up members agree with the decoded document.
      const auto doc = nlohmann::json::parse(text);
      for (auto [name, slot] : {std::pair{"schema_version", &got.schema_version},
                                std::pair{"diagnostic_id", &got.diagnostic_id}}) {
        auto it = doc.find(name);
        if (it != doc.end() && it->is_string()) {
          // This compares an optional with a string, and an empty optional equals no string, so a
          // member the scanner failed to pick up fails here too.
          ASSERT_EQ(*slot, it->get<std::string>()) << text;
        } else {
          ASSERT_FALSE(slot->has_value()) << text;
        }
      }
    }
  }
  // Both verdicts came up often enough for the comparison to mean something.
  EXPECT_GT(compared, 25000);
  EXPECT_GT(valid, 2000);
  // compared - valid is the number of refusals, so this asks for more than 2000 of them, as the
  // line above does for acceptances.
  EXPECT_LT(valid, compared - 2000);
}

// Strings are skipped sixteen bytes at a time where they hold plain ASCII and two-byte letters:
// every kind of trouble at every offset of such a run, and across block boundaries, gets the
// reference's verdict.
TEST(ScanJSON, AgreesWithNlohmannAtEveryOffsetOfLongStrings) {
  const std::string letters = "Ответ от узла: время=12мс ";  // two-byte letters and ASCII
  // Not all of these are wrong: the empty string, \n, \x7f and complete characters such as
  // \xdf\xbf must be accepted, which catches a scanner that refuses too much.
  const std::string faults[] = {"",
                                "\"",
                                "\\",
                                "\\n",
                                "\\u0041",
                                "\\x",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "\xd0",
                                "\xd0\xd0",
                                "\x80",
                                "\xbf\xbf",
                                "\xc0\x80",
                                "\xc1\xbf",
                                "\xc2\x80",
                                "\xdf\xbf",
                                "\xdf",
                                "\xe0\xa0\x80",
                                "\xe0\x80\x80",
                                "\xed\xa0\x80",
                                "\xe2\x82",
                                "\xef\xbf\xbf",
                                "\xf0\x90\x80\x80",
                                "\xf4\x90\x80\x80",
                                "\xf0\x90\x80",
                                "\xf8\x88\x80\x80\x80",
                                "\xff",
                                "\xd0\x22",
                                "\xd0\\",
                                "\xd0\x20"};
  int compared = 0;
  // Prefixes of 0 to 17 ASCII bytes shift the two-byte letters through all sixteen offsets of a
  // block and past them, and 40 cut positions reach over more than two blocks.
  for (size_t prefix = 0; prefix < 18; ++prefix) {
    for (size_t at = 0; at < 40; ++at) {
      for (const std::string& fault : faults) {
        // At least 48 bytes follow the prefix and the cut lies at most 40 into them, so ordinary
        // text always comes after the fault.
        std::string inside = std::string(prefix, 'a');
        while (inside.size() < prefix + 48) inside += letters;
        // Cut at a character's start only: the fault is then the one thing wrong.
        size_t cut = prefix + at;
        // The top two bits of a continuation byte are 10. With prefix 0 and at 1 the cut would
        // fall inside the first letter, so it moves on to 2.
        while (cut < inside.size() && (static_cast<unsigned char>(inside[cut]) & 0xC0) == 0x80) {
          ++cut;
        }
        inside.insert(cut, fault);
        // The 1 after the string makes the scanner carry on past the closing quote, so a run that
        // ends in the wrong place shows as well.
        const std::string text = "[\"" + inside + "\",1]";
        auto want = Reference(text);
        // The only number in the text is 1, so the overflow exception cannot arise and a verdict
        // is due each time.
        ASSERT_TRUE(want.has_value());
        ASSERT_EQ(ScanJSON(text).valid, *want)
            << "prefix " << prefix << " at " << at << " fault " << testing::PrintToString(fault);
        ++compared;
      }
    }
  }
  // Guards against a combination being dropped silently: 720 positions times the number of faults.
  EXPECT_EQ(compared, 18 * 40 * static_cast<int>(std::size(faults)));
}

TEST(ScanJSON, PicksUpTopLevelMembersOnly) {
  const struct {
    std::string text;
    bool is_object;
    std::optional<std::string> schema, code;
  } cases[] = {
      {R"({"schema_version":"v1","diagnostic_id":"VEK-1"})", true, "v1", "VEK-1"},
      {R"({"x":{"schema_version":"v1"},"diagnostic_id":"VEK-1"})", true, std::nullopt, "VEK-1"},
      {R"({"diagnostic_id":"A","diagnostic_id":"B"})", true, std::nullopt, "B"},
      {R"({"diagnostic_id":"A","diagnostic_id":7})", true, std::nullopt, std::nullopt},
      {R"({"diagnostic\u005fid":"VEK-\u0031"})", true, std::nullopt, "VEK-1"},
      {R"([{"diagnostic_id":"A"}])", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const JSONScan got = ScanJSON(c.text);
    EXPECT_TRUE(got.valid) << c.text;
    EXPECT_EQ(got.is_object, c.is_object) << c.text;
    EXPECT_EQ(got.schema_version, c.schema) << c.text;
    EXPECT_EQ(got.diagnostic_id, c.code) << c.text;
  }
  // A byte order mark would end up inside the look-up answer: refused, though nlohmann skips it.
  EXPECT_FALSE(ScanJSON("\xEF\xBB\xBF{}").valid);
}

}  // namespace
}  // namespace vek::ingest
