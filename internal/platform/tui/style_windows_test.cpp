#include <gtest/gtest.h>

#include "internal/platform/tui/style.h"
#include "testutil/testutil.h"

namespace vek::platform::tui {
namespace {

// A Windows 10+ console shows 256 colours whatever TERM says, short of NO_COLOR or "dumb".
TEST(StyleWindowsTest, ConsoleGets256Colours) {
  const ColorProfile saved = CurrentColorProfile();
  for (const char* term : {"xterm", ""}) {
    testutil::ScopedEnv t("TERM", term);
    testutil::ScopedEnv colorterm("COLORTERM", "");
    testutil::ScopedEnv no_color("NO_COLOR", "");
    EXPECT_EQ(DetectColorProfile(), ColorProfile::kANSI256) << term;
    SetColorProfile(DetectColorProfile());
    EXPECT_EQ(Style().Foreground("39").Render("x"), "\x1b[38;5;39mx\x1b[0m") << term;
  }
  SetColorProfile(saved);
}

}  // namespace
}  // namespace vek::platform::tui
