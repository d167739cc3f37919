// Terminal text styles: bold, 256-colour foregrounds, padding, a fixed width with word
// wrapping and a rounded border, measured by what the terminal shows, not by bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vek::platform::tui {

enum class ColorProfile {
  kNoColor,  // NO_COLOR set, TERM=dumb: no colour sequences at all (bold stays)
  kANSI16,   // the 16 standard colours: 256-colour indexes are lowered to the nearest
  kANSI256,  // the 256-colour palette
};

// The profile the environment asks for: NO_COLOR (non-empty) or TERM=dumb give none; TERM with
// "256color" or COLORTERM truecolor/24bit give 256; otherwise what the OS's terminals show.
ColorProfile DetectColorProfile();
// The profile Style::Render uses: detected at first use unless set.
ColorProfile CurrentColorProfile();
void SetColorProfile(ColorProfile profile);

// Columns a character takes: 0 for combining marks and controls, 2 for East Asian wide and
// fullwidth characters and most emoji, 1 otherwise.
int RuneWidth(char32_t r);
// Columns text takes on screen; escape sequences take none.
int StringWidth(std::string_view text);
// Text without its escape sequences.
std::string StripANSI(std::string_view text);
// The start of one line that fits in width columns; escape sequences are kept, and a reset
// ends the line when it was cut inside styled text.
std::string Truncate(std::string_view line, int width);
// Lines of at most width columns: broken at spaces where possible, inside a word longer than
// the width. Styles open at a break are closed at the line's end and opened again on the next.
std::string WordWrap(std::string_view text, int width);

enum class BorderKind { kNone, kRounded };

class Style {
 public:
  Style& Bold(bool on = true);
  // A 256-colour palette index as decimal text ("39"); anything else clears the colour.
  Style& Foreground(std::string_view color);
  Style& Border(BorderKind kind);
  Style& BorderForeground(std::string_view color);
  Style& Padding(int top, int right, int bottom, int left);
  // The width inside the border, padding included; text is wrapped to fit and lines are
  // filled out to it.
  Style& Width(int width);

  std::string Render(std::string_view text) const;

 private:
  bool bold_ = false;
  std::optional<int> fg_;
  BorderKind border_ = BorderKind::kNone;
  std::optional<int> border_fg_;
  int pad_top_ = 0, pad_right_ = 0, pad_bottom_ = 0, pad_left_ = 0;
  std::optional<int> width_;
};

}  // namespace vek::platform::tui
