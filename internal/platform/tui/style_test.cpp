/*
 * Checks measuring, stripping, cutting and wrapping on plain strings, and Render on whole boxes
 * compared character by character. Output with colours depends on the process-wide profile, so the
 * tests that set it use the StyleTest fixture, which puts the earlier one back, and choose a
 * profile before they render. Mixed Cyrillic, East Asian and combining text makes bytes,
 * characters and columns differ, so that counting the wrong one shows up.
 */
#include "internal/platform/tui/style.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace vek::platform::tui {
namespace {

// Keeps empty lines, also the one after a final newline, so no row of a box goes unchecked.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Keeps the process-wide colour profile as it was before each test.
class StyleTest : public ::testing::Test {
 protected:
  // Reading the profile also detects it if nothing has yet, so saved_ is a real profile that
  // TearDown can set.
  void SetUp() override { saved_ = CurrentColorProfile(); }
  void TearDown() override { SetColorProfile(saved_); }
  ColorProfile saved_ = ColorProfile::kANSI256;
};

// Widths do not depend on the colour profile, so this and the next two tests need no fixture.
TEST(WidthTest, CountsColumnsAsTheTerminalShowsThem) {
  const struct {
    std::string text;
    int want;
  } cases[] = {
      {"hello", 5},
      {"привет", 6},
      {"╭─╮│", 4},
      {"日本語", 6},
      {"ｆｕｌｌ", 8},
      {"한국", 4},
      {"e\u0301", 1},   // e and a combining acute accent
      {"и\u0306", 1},   // и and a combining breve: й written in two characters
      {"a\u200bb", 2},  // zero-width space
      {"😀", 2},
      {"⣾", 1},
      {"\x1b[1;38;5;39mok\x1b[0m", 2},
      {"\x1b]8;;http://127.0.0.1/\x1b\\link\x1b]8;;\x1b\\", 4},  // a hyperlink's OSC
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.text), c.want) << c.text;
}

TEST(StripANSITest, RemovesEscapeSequencesOnly) {
  EXPECT_EQ(StripANSI("\x1b[1m\x1b[38;5;39mbold\x1b[0m plain \x1b[96mя\x1b[m"), "bold plain я");
  EXPECT_EQ(StripANSI("\x1b]0;title\atext"), "text");
  EXPECT_EQ(StripANSI("no escapes"), "no escapes");
  // A sequence without its final byte runs to the end of the text and is removed whole.
  EXPECT_EQ(StripANSI("cut off \x1b[38;5"), "cut off ");
}

TEST(TruncateTest, CutsByColumnsAndClosesStyles) {
  EXPECT_EQ(Truncate("hello world", 5), "hello");
  EXPECT_EQ(Truncate("привет", 3), "при");
  // Two characters fill 4 of the 5 columns; the third would need 6.
  EXPECT_EQ(Truncate("日本語", 5), "日本");  // half a wide character is never drawn
  EXPECT_EQ(Truncate("short", 10), "short");
  // The text's own reset lies after the cut and is dropped, so the one expected here is added by
  // Truncate.
  EXPECT_EQ(Truncate("\x1b[1mbold text\x1b[0m", 4), "\x1b[1mbold\x1b[0m");
  // The reset comes before the cut, so no style is open there and no second reset is added.
  EXPECT_EQ(Truncate("\x1b[1mbo\x1b[0mld", 3), "\x1b[1mbo\x1b[0ml");
}

TEST_F(StyleTest, DrawsAPaddedRoundedBoxOfTheGivenWidth) {
  SetColorProfile(ColorProfile::kNoColor);
  const std::string box =
      Style().Border(BorderKind::kRounded).Padding(1, 2, 1, 2).Width(20).Render("hello world");
  EXPECT_EQ(box,
            "╭────────────────────╮\n"
            "│                    │\n"
            "│  hello world       │\n"
            "│                    │\n"
            "╰────────────────────╯");
  // 20 columns inside and one for each side of the border.
  for (const std::string& line : SplitLines(box)) EXPECT_EQ(StringWidth(line), 22) << line;
}

TEST_F(StyleTest, WrapsLongLinesAtWordsAndBreaksLongWords) {
  SetColorProfile(ColorProfile::kNoColor);
  const struct {
    const char* name;
    int width;
    std::string text;
    std::string want;
  } cases[] = {
      {"words", 10, "the quick brown fox jumps", "the quick \nbrown fox \njumps     "},
      {"long word alone", 8, "abcdefghijklmnopqrst", "abcdefgh\nijklmnop\nqrst    "},
      {"long word after a word", 8, "see abcdefghijkl", "see     \nabcdefgh\nijkl    "},
      {"kept line breaks", 10, "one\ntwo three four", "one       \ntwo three \nfour      "},
      {"cyrillic words", 8, "привет мир", "привет  \nмир     "},
      {"cyrillic long word", 4, "здравствуй", "здра\nвств\nуй  "},
      {"wide characters", 5, "日本語", "日本 \n語   "},
      {"indent kept", 10, "  indented", "  indented"},
  };
  // Render fills each line to the width, hence the trailing spaces in want. A long word first
  // moves to a new line and is split only there: "see" stands alone although 5 columns are left.
  // Three wide characters at width 5 break after 4 columns, and the last column is filled. The
  // indent of 2 and the 8 letters after it fit exactly into 10.
  for (const auto& c : cases) {
    EXPECT_EQ(Style().Width(c.width).Render(c.text), c.want) << c.name;
  }
}

TEST_F(StyleTest, MeasuresCyrillicAndWideTextInABox) {
  SetColorProfile(ColorProfile::kNoColor);
  EXPECT_EQ(Style().Border(BorderKind::kRounded).Width(12).Render("привет мир"),
            "╭────────────╮\n"
            "│привет мир  │\n"
            "╰────────────╯");
  // Two wide characters and the x take 5 columns, so one space fills the sixth.
  EXPECT_EQ(Style().Border(BorderKind::kRounded).Width(6).Render("日本x"),
            "╭──────╮\n"
            "│日本x │\n"
            "╰──────╯");
  // No width given: the box fits the widest line.
  EXPECT_EQ(Style().Border(BorderKind::kRounded).Render("ok\n日本語"),
            "╭──────╮\n"
            "│ok    │\n"
            "│日本語│\n"
            "╰──────╯");
}

TEST_F(StyleTest, MeasuresStyledTextInsideABoxByWhatShows) {
  SetColorProfile(ColorProfile::kANSI256);
  // Only "ok" is styled; its sequences are part of the text that the box then has to measure.
  const std::string inner = Style().Bold().Foreground("39").Render("ok") + " done";
  const std::string box = Style()
                              .Border(BorderKind::kRounded)
                              .BorderForeground("238")
                              .Padding(0, 1, 0, 1)
                              .Width(12)
                              .Render(inner);
  // Width 12 less the padding leaves 10 columns for the 7 of "ok done": 3 spaces of filling and 1
  // of padding follow it.
  EXPECT_EQ(StripANSI(box),
            "╭────────────╮\n"
            "│ ok done    │\n"
            "╰────────────╯");
  for (const std::string& line : SplitLines(box)) EXPECT_EQ(StringWidth(line), 14) << line;
  // The box has no text style of its own, so the inner sequences come through unchanged.
  EXPECT_NE(box.find("\x1b[1m\x1b[38;5;39mok\x1b[0m"), std::string::npos) << box;
  EXPECT_NE(box.find("\x1b[38;5;238m╭"), std::string::npos) << box;
}

TEST_F(StyleTest, CarriesStylesAcrossWrappedLines) {
  // The space at the break vanishes. The first line gets an added reset and the second opens the
  // colour again; the text's own reset then ends it, so no further one follows.
  EXPECT_EQ(WordWrap("\x1b[38;5;39mhello world\x1b[0m", 5),
            "\x1b[38;5;39mhello\x1b[0m\n\x1b[38;5;39mworld\x1b[0m");
  // Every line closes what it opened, even at a line break of the text itself.
  EXPECT_EQ(WordWrap("\x1b[1mone\ntwo\x1b[0m", 10), "\x1b[1mone\x1b[0m\n\x1b[1mtwo\x1b[0m");
  // The outer style comes back after styled text inside it ends.
  SetColorProfile(ColorProfile::kANSI256);
  // The inner reset would also end the outer colour, so that colour is written again right after
  // it.
  EXPECT_EQ(Style().Foreground("1").Render("a \x1b[1mb\x1b[0m c"),
            "\x1b[38;5;1ma \x1b[1mb\x1b[0m\x1b[38;5;1m c\x1b[0m");
}

TEST_F(StyleTest, WritesColoursForEachProfile) {
  const struct {
    ColorProfile profile;
    std::string color;
    std::string want;  // the sequence expected before the text; "" for none
  } cases[] = {
      {ColorProfile::kANSI256, "39", "\x1b[38;5;39m"},
      {ColorProfile::kANSI256, "238", "\x1b[38;5;238m"},
      {ColorProfile::kANSI16, "39", "\x1b[36m"},   // (0,175,255): nearest is cyan (0,205,205)
      {ColorProfile::kANSI16, "238", "\x1b[90m"},  // dark grey
      {ColorProfile::kANSI16, "1", "\x1b[31m"},
      {ColorProfile::kANSI16, "9", "\x1b[91m"},
      {ColorProfile::kANSI16, "196", "\x1b[91m"},  // (255,0,0)
      {ColorProfile::kANSI16, "16", "\x1b[30m"},
      {ColorProfile::kANSI16, "231", "\x1b[97m"},
      {ColorProfile::kNoColor, "39", ""},
  };
  // 196 and 231 are exactly the standard colours 9 and 15, and 16 is black. 238 is a grey of 68 in
  // each channel: its squared distance is 10443 to the grey of 127 and 13872 to black, so it
  // becomes 90.
  for (const auto& c : cases) {
    SetColorProfile(c.profile);
    // Where no sequence is written, no reset is expected either.
    const std::string want = c.want.empty() ? "x" : c.want + "x\x1b[0m";
    EXPECT_EQ(Style().Foreground(c.color).Render("x"), want) << c.color;
  }
  SetColorProfile(ColorProfile::kNoColor);
  // Bold is not a colour, so it is written even without colours.
  EXPECT_EQ(Style().Bold().Foreground("39").Render("x"), "\x1b[1mx\x1b[0m");
  SetColorProfile(ColorProfile::kANSI256);
  // Text that is not a number from 0 to 255 leaves the colour unset, so neither a sequence nor a
  // reset is written; 256 is the first index past the end.
  EXPECT_EQ(Style().Foreground("not a colour").Render("x"), "x");
  EXPECT_EQ(Style().Foreground("256").Render("x"), "x");
}

TEST_F(StyleTest, TakesTheProfileFromTheEnvironment) {
  const struct {
    const char* term;
    const char* colorterm;
    const char* no_color;
    ColorProfile want;
    std::string code;  // Foreground("39") once detected
  } cases[] = {
      {"xterm-256color", "", "", ColorProfile::kANSI256, "\x1b[38;5;39m"},
      {"screen-256color", "", "", ColorProfile::kANSI256, "\x1b[38;5;39m"},
      {"xterm", "truecolor", "", ColorProfile::kANSI256, "\x1b[38;5;39m"},
      {"xterm", "24bit", "", ColorProfile::kANSI256, "\x1b[38;5;39m"},
      {"xterm-256color", "", "1", ColorProfile::kNoColor, ""},
      {"xterm-256color", "truecolor", "anything", ColorProfile::kNoColor, ""},
      {"dumb", "truecolor", "", ColorProfile::kNoColor, ""},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv term("TERM", c.term);
    testutil::ScopedEnv colorterm("COLORTERM", c.colorterm);
    testutil::ScopedEnv no_color("NO_COLOR", c.no_color);
    EXPECT_EQ(DetectColorProfile(), c.want) << c.term << " " << c.colorterm << " " << c.no_color;
    // Render uses the stored profile and does not look at the environment again, so each case has
    // to store what it detected before rendering.
    SetColorProfile(DetectColorProfile());
    const std::string rendered = Style().Foreground("39").Render("x");
    EXPECT_EQ(rendered, c.code.empty() ? "x" : c.code + "x\x1b[0m") << c.term;
  }
}

}  // namespace
}  // namespace vek::platform::tui
