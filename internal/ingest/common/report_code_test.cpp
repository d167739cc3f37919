#include "internal/ingest/common/report_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vek::ingest {
namespace {

TEST(DiagnosticID, OnlyTheAgentsTwoForms) {
  for (const char* good :
       {"VEK-20251103-09AF3C7E", "VEK-20251103-070509", "VEK-00000000-FFFFFFFF"}) {
    EXPECT_TRUE(ValidDiagnosticID(good)) << good;
  }
  const std::string bad[] = {"",
                             "VEK-1",
                             "VEK-20251103-09af3c7e",
                             "VEK-20251103-09AF3C7",
                             "VEK-20251103-09AF3C7E0",
                             "VEK-20251103-07050",
                             "VEK-20251103-0705091",
                             "VEK-2025110-09AF3C7E",
                             "vek-20251103-09AF3C7E",
                             "VEK-20251103_09AF3C7E",
                             "VEK-20251103-09AF3C7G",
                             "VEK-2025110X-070509",
                             "VEK-20251103-07050A",
                             " VEK-20251103-070509",
                             "VEK-20251103-070509\n",
                             std::string("VEK-20251103-07050\0", 19),
                             "VEK-20251103-0705/9",
                             "VEK-20251103-" + std::string(10000, '0')};
  for (const std::string& b : bad) EXPECT_FALSE(ValidDiagnosticID(b)) << b;
}

TEST(CodeKey, ToleratesDictatedSpacesDashesAndCase) {
  const struct {
    std::string_view typed, key;
  } cases[] = {
      {"VEK-20251103-09AF3C7E", "VEK2025110309AF3C7E"},
      {"vek-20251103-09af3c7e", "VEK2025110309AF3C7E"},
      {" VEK 2025 1103 09AF 3C7E ", "VEK2025110309AF3C7E"},
      {"VEK20251103—09AF3C7E", "VEK2025110309AF3C7E"},  // an em dash
      {"20251103-09AF3C7E", "VEK2025110309AF3C7E"},
      {"VEK--20251103--09AF-3C7E", "VEK2025110309AF3C7E"},
      {"VEK-20251103-070509", "VEK20251103070509"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeKey(c.typed), c.key) << c.typed;
}

TEST(CodeTail, IsWhatFollowsTheDate) {
  EXPECT_EQ(CodeTail(CodeKey("VEK-20251103-09AF3C7E")), "09AF3C7E");
  EXPECT_EQ(CodeTail(CodeKey("VEK-20251103-070509")), "070509");
  EXPECT_EQ(CodeTail(CodeKey("VEK-2025")), "");
}

// Each text as support may get it on the phone, and its readings, most likely first: "date|tail".
TEST(SpokenCode, ReadsWhatPeopleSayAndType) {
  const struct {
    std::string_view typed;
    std::vector<std::string> readings;
  } cases[] = {
      // The code as the agent shows it, and with any separators or none.
      {"VEK-20251103-ED2ED8AE", {"20251103|ED2ED8AE"}},
      {"vek 2025 1103 ed2e d8ae", {"20251103|ED2ED8AE"}},
      {"VEK_20251103/ED2ED8AE.", {"20251103|ED2ED8AE"}},
      {"VEK20251103ED2ED8AE", {"20251103|ED2ED8AE"}},
      // Prefixes missing, misspelt, Cyrillic or typed in the Russian layout.
      {"20251103-ED2ED8AE", {"20251103|ED2ED8AE"}},
      {"VK-20251103-ED2ED8AE", {"20251103|ED2ED8AE"}},
      {"VEC 20251103 ED2ED8AE", {"20251103|ED2ED8AE"}},
      {"ВЕК-20251103-ED2ED8AE", {"20251103|ED2ED8AE"}},
      {"вэк 20251103 ED2ED8AE", {"20251103|ED2ED8AE"}},
      {"VEQ-20251103-ED2ED8AE", {"20251103|ED2ED8AE"}},
      {"VEKED2ED8AE", {"|ED2ED8AE"}},
      // Cyrillic look-alikes and the Russian layout in the hex part; a text of both.
      {"VEK-20251103-ЕD2ЕD8АЕ", {"20251103|ED2ED8AE"}},
      {"vek-20251103-еd2еd8ае", {"20251103|ED2ED8AE"}},
      {"МУЛ-20251103-УВ2УВ8ФУ", {"20251103|ED2ED8AE", "20251103|EB2EB8AE"}},
      {"мул 20251103 ИФС1В2У3", {"20251103|BAC1D2E3", "20251103|BAC1B2E3"}},
      {"VEK-20251103-АВСDЕF12", {"20251103|ABCDEF12"}},
      // Letters for digits.
      {"VEK-2O251103-ED2ED8AO", {"20251103|ED2ED8A0"}},
      {"VEK-20251103-IDlED8AE", {"20251103|1D1ED8AE"}},
      {"VEK-20251103-ЗD2ЕD8АЕ", {"20251103|3D2ED8AE"}},
      // The hex part alone; a character too few or too many.
      {"ED2ED8AE", {"|ED2ED8AE"}},
      {"ed2e-d8ae", {"|ED2ED8AE"}},
      {"VEK-20251103-ED2ED8A", {"20251103|ED2ED8A"}},
      {"VEK-20251103-ED2ED8AEE", {"20251103|ED2ED8AEE"}},
      {"VEK-2025113-ED2ED8AE", {"|ED2ED8AE"}},
      {"VEK-202511033-ED2ED8AE", {"|ED2ED8AE"}},
      {"2025113ED2ED8AE", {"|ED2ED8AE"}},
      // A wrong date is still a date.
      {"VEK-20251303-ED2ED8AE", {"20251303|ED2ED8AE"}},
      // The date alone, in each of its forms; eight digits may also be a tail.
      {"20251103", {"20251103|", "|20251103"}},
      {"2025-11-03", {"20251103|"}},
      {"3.11.2025", {"20251103|"}},
      {"03.11.2025", {"20251103|"}},
      // The older form of the code.
      {"VEK-20251103-070509", {"20251103|070509"}},
      // Nothing that could be a code.
      {"", {}},
      {" - . ", {}},
      {"VEK", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const SpokenCode& r : ReadSpokenCode(c.typed)) got.push_back(r.date + "|" + r.tail);
    std::vector<std::string> want = c.readings;
    // Two readings that agree are one.
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(got, want) << c.typed;
  }
  EXPECT_EQ(ReadSpokenCode("ВЕК 20251103 ЕD2ЕD8АЕ").front().Key(), "VEK20251103ED2ED8AE");
  EXPECT_EQ(ReadSpokenCode("2025-11-03").front().Key(), "");
  // Bytes that are no UTF-8 separate, as a space would.
  EXPECT_EQ(ReadSpokenCode("ED2E\xff"
                           "D8AE")
                .front()
                .tail,
            "ED2ED8AE");
  EXPECT_EQ(ReadSpokenCode("ED2E\xd0").front().tail, "ED2E");
}

}  // namespace
}  // namespace vek::ingest
