#include <gtest/gtest.h>

#include "internal/platform/tui/style.h"
#include "testutil/testutil.h"

namespace vek::platform::tui {
namespace {

// A POSIX terminal that does not say it shows 256 colours is held to the 16.
TEST(StylePosixTest, PlainTermGetsSixteenColours) {
  const ColorProfile saved = CurrentColorProfile();
  for (const char* term : {"xterm", "linux", "screen", ""}) {
    testutil::ScopedEnv t("TERM", term);
    testutil::ScopedEnv colorterm("COLORTERM", "");
    testutil::ScopedEnv no_color("NO_COLOR", "");
    EXPECT_EQ(DetectColorProfile(), ColorProfile::kANSI16) << term;
    SetColorProfile(DetectColorProfile());
    EXPECT_EQ(Style().Foreground("39").Render("x"), "\x1b[36mx\x1b[0m") << term;
  }
  SetColorProfile(saved);
}

}  // namespace
}  // namespace vek::platform::tui
