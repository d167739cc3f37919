#include "internal/app/configs/configs.h"

#include <gtest/gtest.h>

namespace vek::configs {
namespace {

TEST(ParseCSV, SplitsTrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  struct Case {
    const char* in;
    V want;
  } cases[] = {
      {"", V{}},
      {",,,", V{}},
      {"a, ,b", V{"a", "b"}},
      {" a ,\tb\n", V{"a", "b"}},
      {"a,a", V{"a", "a"}},
      {"\xC2\xA0host\xE2\x80\x83", V{"host"}},
      {"a b", V{"a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCSV(c.in), c.want) << c.in;
}

TEST(NewAgentConfig, HoldsTheDefaults) {
  AgentConfig a = NewAgentConfig();
  EXPECT_EQ(a.Targets, DefaultTargets());
  EXPECT_EQ(a.Targets.size(), 2u);
  EXPECT_FALSE(a.UploadReports);
  EXPECT_EQ(a.UploadTimeout, 20 * platform::kSecond);
  EXPECT_FALSE(a.PrettyOutput);
  EXPECT_TRUE(a.SaveLocalReports);
  EXPECT_TRUE(a.RunEndpointChecks);
  EXPECT_TRUE(a.RunOSCommands);
  // Each call makes its own target list.
  a.Targets.push_back("x");
  EXPECT_EQ(NewAgentConfig().Targets.size(), 2u);
}

}  // namespace
}  // namespace vek::configs
