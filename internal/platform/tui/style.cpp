/*
 * Lays out terminal text by columns instead of bytes and writes its bold and colour sequences. One
 * walk, which splits text into escape sequences without width and single characters with theirs,
 * serves measuring, stripping, cutting and wrapping. Render wraps the text first, measures the
 * lines that result, and only then colours, pads and frames them to a common width. Palette
 * colours become sequences according to a process-wide profile, which is detected at first use and
 * kept until it is set again.
 */
#include "internal/platform/tui/style.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "internal/platform/term/term.h"
#include "internal/platform/text/utf8.h"

namespace vek::platform::tui {

namespace {

constexpr char kEsc = 0x1b;
constexpr std::string_view kReset = "\x1b[0m";
// Passed by Render when no width is set. WordWrap hands text back untouched for a width of 0 or
// less, whereas a huge one still sends the lines through Wrapper, which closes open styles at each
// line's end.
constexpr int kUnlimited = 1 << 28;

// An unset variable and an empty one look the same to the callers.
std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Holds a ColorProfile as an int; -1 means that none has been detected or set yet.
std::atomic<int> g_profile{-1};

struct Range {
  char32_t lo, hi;
};

// Combining marks and other characters drawn over the one before them.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x074A},
    {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x0816, 0x082D},   {0x0859, 0x085B},
    {0x08D3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0981},
    {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},   {0x0A01, 0x0A02},
    {0x0A3C, 0x0A3C},   {0x0A41, 0x0A51},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECD},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x20D0, 0x20FF},   {0x302A, 0x302D},   {0x3099, 0x309A},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0x1D167, 0x1D169},
    {0x1D17B, 0x1D182}, {0xE0001, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters and the emoji shown two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF},
    {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335},
    {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567},
    {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7},
    {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Binary search, so a table must be sorted and its ranges must not overlap. upper_bound finds the
// first range that starts after r, and only the one before it can hold r: for 0x0484 it stops at
// 0x0591, and the range before, 0x0483 to 0x0489, contains it.
template <size_t N>
bool InTable(const Range (&table)[N], char32_t r) {
  const Range* it = std::upper_bound(std::begin(table), std::end(table), r,
                                     [](char32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(table) && r <= (it - 1)->hi;
}

// Length of the escape sequence at s[i] (s[i] is ESC): CSI up to its final byte, OSC up to BEL
// or ST, otherwise ESC and one byte. A cut-off sequence runs to the end.
size_t EscapeLength(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return s.size() - i;
  const char kind = s[i + 1];
  if (kind == '[') {
    // The search starts after the '[', which itself lies in the range of final bytes and would end
    // the sequence at once.
    for (size_t j = i + 2; j < s.size(); ++j) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= 0x40 && c <= 0x7e) return j + 1 - i;
    }
    return s.size() - i;
  }
  if (kind == ']') {
    for (size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      // ST is two bytes, ESC and a backslash, hence one more than for BEL.
      if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    return s.size() - i;
  }
  return 2;
}

// The pieces of a line: escape sequences (no width) and characters with their widths.
struct Piece {
  std::string_view text;
  int width;
  bool escape;
  bool space;
};

// Calls fn for each piece in order. The pieces are views into s, so s must outlive whatever keeps
// them.
template <typename Fn>
void ForEachPiece(std::string_view s, Fn&& fn) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == kEsc) {
      const size_t n = EscapeLength(s, i);
      fn(Piece{s.substr(i, n), 0, true, false});
      i += n;
      continue;
    }
    const text::DecodedRune r = text::DecodeRune(s, i);
    // At least one byte is taken, so the loop moves on even if the decoder reports a size of 0.
    const size_t n = std::max<size_t>(r.size, 1);
    // Only U+0020 counts as a space, so a no-break space stays inside its word when wrapping.
    fn(Piece{s.substr(i, n), RuneWidth(r.rune), false, r.rune == ' '});
    i += n;
  }
}

// Tracks the SGR sequences in force, to close them at a line's end and open them again.
class SgrState {
 public:
  void See(std::string_view esc) {
    // Only CSI sequences that end in 'm' change the style; cursor movements and hyperlinks are
    // passed over.
    if (esc.size() < 3 || esc[1] != '[' || esc.back() != 'm') return;
    // Cuts off ESC, '[' and the final 'm': the four bytes of a plain reset leave "0".
    const std::string_view params = esc.substr(2, esc.size() - 3);
    if (params.empty() || params == "0") {
      active_.clear();
      return;
    }
    // A sequence such as "0;1" resets and then sets, so what came before it is dropped but the
    // sequence itself is kept.
    if (params.starts_with("0;")) active_.clear();
    active_.append(esc);
  }
  bool Active() const { return !active_.empty(); }
  const std::string& Sequences() const { return active_; }

 private:
  // The sequences since the last reset, unmerged and in order; writing them out again restores the
  // same style.
  std::string active_;
};

// Wraps lines one after another into lines_, building the current one in cur_ with its columns in
// cur_width_. sgr_ lives on from line to line, so a style opened in one input line is still in
// force in the next.
class Wrapper {
 public:
  explicit Wrapper(int width) : width_(width) {}

  void Line(std::string_view line) {
    // The word being gathered and the spaces before it. They are held back until the word ends,
    // because only then is it known whether both still fit.
    std::vector<Piece> spaces, word;
    int word_width = 0;
    auto flush_word = [&] {
      if (word.empty()) return;
      int space_width = 0;
      for (const Piece& p : spaces) space_width += p.width;
      // With a width of 10, "the" and "quick" take 3 + 1 + 5 = 9 columns and share a line; "brown"
      // would make it 15 and goes to the next.
      if (cur_width_ + space_width + word_width <= width_) {
        for (const Piece& p : spaces) Emit(p);
      } else {
        // The spaces at a break vanish; their escape sequences still count.
        if (cur_width_ > 0) Break();
        for (const Piece& p : spaces) {
          if (p.escape) Emit(p);
        }
      }
      for (const Piece& p : word) Emit(p);
      spaces.clear();
      word.clear();
      word_width = 0;
    };
    ForEachPiece(line, [&](const Piece& p) {
      if (p.space) {
        flush_word();
        spaces.push_back(p);
      } else if (p.escape && word.empty()) {
        // A sequence between words waits with the spaces, so that it keeps its place among them;
        // one inside a word travels with the word.
        spaces.push_back(p);
      } else {
        word.push_back(p);
        word_width += p.width;
      }
    });
    // No space follows the last word, so nothing else would flush it.
    flush_word();
    int space_width = 0;
    for (const Piece& p : spaces) space_width += p.width;
    // Spaces at the end of a line are kept all together or dropped all together; they never start
    // a new line.
    const bool spaces_fit = cur_width_ + space_width <= width_;
    for (const Piece& p : spaces) {
      if (p.escape || spaces_fit) Emit(p);
    }
    // Every line closes what it opened: a line may end up beside a border or another column.
    if (sgr_.Active()) cur_.append(kReset);
    lines_.push_back(std::move(cur_));
    // The next line opens with the styles still in force, which the reset above closed only on the
    // screen.
    cur_ = sgr_.Sequences();
    cur_width_ = 0;
  }

  std::string Result() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  // Adds a piece, breaking first when it would pass the width. A character too wide for an empty
  // line is written all the same, since a break would gain nothing: at width 1, a two-column
  // character gets a line of its own and exceeds it.
  void Emit(const Piece& p) {
    if (p.escape) {
      cur_.append(p.text);
      sgr_.See(p.text);
      return;
    }
    // Inside a word longer than the line: break between characters.
    if (cur_width_ > 0 && cur_width_ + p.width > width_) Break();
    cur_.append(p.text);
    cur_width_ += p.width;
  }

  // Leaves sgr_ as it is: the reset ends the style on this line only, and the stored sequences
  // open it again on the next.
  void Break() {
    if (sgr_.Active()) cur_.append(kReset);
    lines_.push_back(std::move(cur_));
    cur_ = sgr_.Sequences();
    cur_width_ = 0;
  }

  int width_;
  std::vector<std::string> lines_;
  std::string cur_;
  int cur_width_ = 0;
  SgrState sgr_;
};

// The result has at least one line: empty text gives one empty line, and a final newline gives an
// empty last one. The views point into s.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

struct Rgb {
  int r, g, b;
};

// xterm's default values of the 16 standard colours.
constexpr std::array<Rgb, 16> kAnsi = {{{0, 0, 0},
                                        {205, 0, 0},
                                        {0, 205, 0},
                                        {205, 205, 0},
                                        {0, 0, 238},
                                        {205, 0, 205},
                                        {0, 205, 205},
                                        {229, 229, 229},
                                        {127, 127, 127},
                                        {255, 0, 0},
                                        {0, 255, 0},
                                        {255, 255, 0},
                                        {92, 92, 255},
                                        {255, 0, 255},
                                        {0, 255, 255},
                                        {255, 255, 255}}};

// Takes an index from 0 to 255. From 16 to 231 it is a 6x6x6 cube, red changing slowest: 39 is 23
// past the start, giving levels 0, 3 and 5, so (0, 175, 255). From 232 on come greys in steps of
// 10: 238 is 8 + 60 = 68 in each channel.
Rgb PaletteRgb(int index) {
  if (index < 16) return kAnsi[static_cast<size_t>(index)];
  if (index < 232) {
    static constexpr int kLevel[] = {0, 95, 135, 175, 215, 255};
    const int i = index - 16;
    return {kLevel[i / 36], kLevel[i / 6 % 6], kLevel[i % 6]};
  }
  const int v = 8 + 10 * (index - 232);
  return {v, v, v};
}

// Picks the smallest squared distance in RGB, the lower index on a tie. For 39, cyan (0, 205, 205)
// is 900 + 2500 = 3400 away and bright cyan 6400, so the result is 6.
int NearestAnsi(int index) {
  if (index < 16) return index;
  const Rgb c = PaletteRgb(index);
  int best = 0;
  // Above the largest possible distance, 3 * 255 * 255 = 195075, so the first colour is taken at
  // the start.
  int best_dist = 1 << 30;
  for (int i = 0; i < 16; ++i) {
    const Rgb a = kAnsi[static_cast<size_t>(i)];
    const int d = (a.r - c.r) * (a.r - c.r) + (a.g - c.g) * (a.g - c.g) + (a.b - c.b) * (a.b - c.b);
    if (d < best_dist) {
      best_dist = d;
      best = i;
    }
  }
  return best;
}

std::string ForegroundCode(const std::optional<int>& color) {
  if (!color) return "";
  switch (CurrentColorProfile()) {
    case ColorProfile::kNoColor:
      return "";
    case ColorProfile::kANSI16: {
      const int n = NearestAnsi(*color);
      // Colours 0 to 7 have the codes 30 to 37 and the bright ones, 8 to 15, the codes 90 to 97.
      return "\x1b[" + std::to_string(n < 8 ? 30 + n : 90 + n - 8) + "m";
    }
    case ColorProfile::kANSI256:
      break;
  }
  return "\x1b[38;5;" + std::to_string(*color) + "m";
}

std::optional<int> ParseColor(std::string_view s) {
  int v = -1;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number: for "39x" parsing stops before the x, so ptr is not at the
  // end. Empty text fails in ec, and "-1" parses but is out of range.
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0 || v > 255) return std::nullopt;
  return v;
}

// Styles one line; a reset inside it (styled text within) opens this style again after it.
std::string Apply(const std::string& prefix, std::string_view line) {
  // Without a style the line is returned as it came, with no reset added.
  if (prefix.empty()) return std::string(line);
  std::string out = prefix;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == kEsc) {
      const size_t n = EscapeLength(line, i);
      const std::string_view esc = line.substr(i, n);
      out.append(esc);
      if (esc == "\x1b[0m" || esc == "\x1b[m") out += prefix;
      i += n;
    } else {
      out += line[i++];
    }
  }
  out.append(kReset);
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace

ColorProfile DetectColorProfile() {
  const std::string term = GetEnv("TERM");
  // Checked first, so that NO_COLOR and a dumb terminal win over whatever COLORTERM claims.
  if (!GetEnv("NO_COLOR").empty() || term == "dumb") return ColorProfile::kNoColor;
  const std::string colorterm = GetEnv("COLORTERM");
  if (term.find("256color") != std::string::npos || colorterm == "truecolor" ||
      colorterm == "24bit") {
    return ColorProfile::kANSI256;
  }
  return term::BaselineColors() >= 256 ? ColorProfile::kANSI256 : ColorProfile::kANSI16;
}

// The environment is read only while g_profile is negative; later changes to it have no effect
// until SetColorProfile is called.
ColorProfile CurrentColorProfile() {
  int p = g_profile.load();
  if (p < 0) {
    p = static_cast<int>(DetectColorProfile());
    g_profile.store(p);
  }
  return static_cast<ColorProfile>(p);
}

void SetColorProfile(ColorProfile profile) { g_profile.store(static_cast<int>(profile)); }

int RuneWidth(char32_t r) {
  // Control characters take no columns, newline included, so StringWidth of "ab\ncd" is 4: measure
  // line by line.
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return 0;
  if (r < 0x300) return 1;
  // Cyrillic letters and the box-drawing and block characters fill the screen: one column,
  // without a table search.
  if ((r >= 0x400 && r <= 0x482) || (r >= 0x48A && r <= 0x52F) || (r >= 0x2500 && r <= 0x259F)) {
    return 1;
  }
  // Must come before kWide: the combining marks 0x302A to 0x302D and 0x3099 to 0x309A also lie
  // inside its ranges and would count as two columns.
  if (InTable(kZeroWidth, r)) return 0;
  if (InTable(kWide, r)) return 2;
  return 1;
}

int StringWidth(std::string_view text) {
  int w = 0;
  ForEachPiece(text, [&](const Piece& p) { w += p.width; });
  return w;
}

std::string StripANSI(std::string_view text) {
  std::string out;
  ForEachPiece(text, [&](const Piece& p) {
    if (!p.escape) out.append(p.text);
  });
  return out;
}

std::string Truncate(std::string_view line, int width) {
  std::string out;
  int w = 0;
  bool cut = false;
  SgrState sgr;
  ForEachPiece(line, [&](const Piece& p) {
    if (p.escape) {
      if (!cut) {
        out.append(p.text);
        sgr.See(p.text);
      }
      return;
    }
    // Once one character does not fit, nothing after it is taken, even if narrower. A combining
    // mark after the last column still fits, as it adds 0.
    if (cut || w + p.width > width) {
      cut = true;
      return;
    }
    out.append(p.text);
    w += p.width;
  });
  // Sequences after the cut were dropped, the text's own reset among them, so an open style is
  // closed here.
  if (cut && sgr.Active()) out.append(kReset);
  return out;
}

std::string WordWrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  Wrapper w(width);
  // One Wrapper takes all the lines, which carries open styles over the text's own line breaks.
  for (std::string_view line : SplitLines(text)) w.Line(line);
  return w.Result();
}

Style& Style::Bold(bool on) {
  bold_ = on;
  return *this;
}

Style& Style::Foreground(std::string_view color) {
  fg_ = ParseColor(color);
  return *this;
}

Style& Style::Border(BorderKind kind) {
  border_ = kind;
  return *this;
}

Style& Style::BorderForeground(std::string_view color) {
  border_fg_ = ParseColor(color);
  return *this;
}

// Negative values become 0, because Render uses these as string lengths.
Style& Style::Padding(int top, int right, int bottom, int left) {
  pad_top_ = std::max(top, 0);
  pad_right_ = std::max(right, 0);
  pad_bottom_ = std::max(bottom, 0);
  pad_left_ = std::max(left, 0);
  return *this;
}

Style& Style::Width(int width) {
  width_ = width;
  return *this;
}

std::string Style::Render(std::string_view text) const {
  std::string src;
  for (char c : text) {
    // A tab is a control character and would measure 0 columns while moving the cursor, so it
    // becomes four spaces; a carriage return would send the cursor back to the line's start, so it
    // is dropped.
    if (c == '\t') {
      src += "    ";
    } else if (c != '\r') {
      src += c;
    }
  }
  int inner = 0;
  // A width of 20 with 2 columns of padding on each side leaves 16 for text. At least 1 is kept,
  // since WordWrap does not wrap at all for 0.
  if (width_) inner = std::max(1, *width_ - pad_left_ - pad_right_);
  src = WordWrap(src, width_ ? inner : kUnlimited);
  const std::vector<std::string_view> lines = SplitLines(src);
  // Without a width this finds the widest line. With one, it only grows when a single character is
  // wider than the space, which keeps the filling below from going negative.
  for (std::string_view line : lines) inner = std::max(inner, StringWidth(line));

  std::string prefix = bold_ ? "\x1b[1m" : "";
  prefix += ForegroundCode(fg_);
  const int full = inner + pad_left_ + pad_right_;
  const std::string blank(static_cast<size_t>(full), ' ');

  std::vector<std::string> body;
  for (int i = 0; i < pad_top_; ++i) body.push_back(blank);
  for (std::string_view line : lines) {
    std::string row(static_cast<size_t>(pad_left_), ' ');
    // The style covers only the text; the padding and filling around it stay plain.
    row += Apply(prefix, line);
    row.append(static_cast<size_t>(inner - StringWidth(line) + pad_right_), ' ');
    body.push_back(std::move(row));
  }
  for (int i = 0; i < pad_bottom_; ++i) body.push_back(blank);

  std::string out;
  if (border_ == BorderKind::kNone) {
    for (size_t i = 0; i < body.size(); ++i) {
      if (i > 0) out += '\n';
      out += body[i];
    }
    return out;
  }
  const std::string bc = ForegroundCode(border_fg_);
  // Each painted part carries its own reset, so the border's colour does not run into the row
  // beside it.
  auto paint = [&](const std::string& s) { return bc.empty() ? s : bc + s + std::string(kReset); };
  const std::string side = paint("│");
  // The corners add one column each: a full width of 20 gives a box 22 columns wide.
  out += paint("╭" + Repeat("─", full) + "╮");
  for (const std::string& row : body) out += "\n" + side + row + side;
  out += "\n" + paint("╰" + Repeat("─", full) + "╯");
  return out;
}

}  // namespace vek::platform::tui
