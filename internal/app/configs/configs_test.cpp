#include "internal/app/configs/configs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/text/utf8.h"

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

// What the command line starts from: the build's targets, in their order, and its deployment
// settings without stray white space.
TEST(NewAgentConfig, StartsFromTheBuildsSettings) {
  const AgentConfig a = NewAgentConfig();
  EXPECT_FALSE(a.Targets.empty());
  EXPECT_EQ(a.Targets, ParseCSV(kDefaultTargetsSetting));
  EXPECT_EQ(a.Targets, DefaultTargets());
  EXPECT_EQ(a.ReportEndpoint, platform::text::TrimSpace(AgentReportEndpoint));
  EXPECT_EQ(a.ReportUploadKey, platform::text::TrimSpace(AgentReportUploadKey));
  // Whether to upload is decided with the command line, never before.
  EXPECT_FALSE(a.UploadReports);
}

TEST(NewAgentConfig, EachCallMakesItsOwnTargetList) {
  AgentConfig a = NewAgentConfig();
  const std::vector<std::string> before = a.Targets;
  a.Targets.push_back("x");
  EXPECT_EQ(NewAgentConfig().Targets, before);
  EXPECT_EQ(DefaultTargets(), before);
}

}  // namespace
}  // namespace vek::configs
