#include "internal/ingest/common/report_code.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vek::ingest
