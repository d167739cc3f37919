#include "internal/platform/tui/keys.h"

#include <algorithm>
#include <charconv>

#include "internal/platform/term/term.h"
#include "internal/platform/text/utf8.h"

namespace vek::platform::tui {

namespace {

constexpr char kEsc = 0x1b;
// A sequence that runs on this long without its final byte is noise, not a key.
constexpr size_t kMaxSequence = 64;

struct Parsed {
  size_t size = 0;        // bytes taken; 0 when more bytes are needed
  std::string key;        // "" when the bytes name no key: they are dropped
  bool overlong = false;  // a sequence cut off at kMaxSequence: the rest of it goes too
};

Parsed Incomplete() { return {}; }
Parsed Drop(size_t n) { return {n, ""}; }
Parsed Overlong() { return {kMaxSequence, "", true}; }

// Parameter and intermediate bytes: what a sequence holds before its final byte.
bool InSequence(char c) { return c >= 0x20 && c <= 0x3f; }

std::string WithModifiers(std::string_view name, int mod) {
  // xterm's modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4 | meta 8).
  const int bits = mod > 1 ? mod - 1 : 0;
  std::string out;
  if (bits & 4) out += "ctrl+";
  if (bits & (2 | 8)) out += "alt+";
  if (bits & 1) out += "shift+";
  return out + std::string(name);
}

std::string_view TildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return "";
  }
}

// Keys named by a final byte alone, in CSI and SS3 sequences alike.
std::string_view LetterKey(char f) {
  switch (f) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return "";
  }
}

// Numeric parameters separated by ';'; false for anything else (private markers, sub-params).
bool ParseParams(std::string_view p, std::vector<int>& out) {
  if (p.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t semi = p.find(';', start);
    std::string_view part = p.substr(start, semi == std::string_view::npos ? p.npos : semi - start);
    int v = 0;
    if (!part.empty()) {
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (ec != std::errc() || ptr != part.data() + part.size()) return false;
    }
    out.push_back(v);
    if (semi == std::string_view::npos) return true;
    start = semi + 1;
  }
}

std::string NameCSI(std::string_view params, std::string_view intermediates, char final) {
  std::vector<int> nums;
  if (!intermediates.empty() || !ParseParams(params, nums) || nums.size() > 2) return "";
  const int mod = nums.size() == 2 ? nums[1] : 1;
  if (final == '~') {
    if (nums.empty()) return "";
    std::string_view name = TildeKey(nums[0]);
    return name.empty() ? "" : WithModifiers(name, mod);
  }
  if (final == 'Z' && nums.empty()) return "shift+tab";
  // Letter finals carry no number of their own: "CSI A" or "CSI 1;5A".
  if (!nums.empty() && nums[0] > 1) return "";
  std::string_view name = LetterKey(final);
  return name.empty() ? "" : WithModifiers(name, mod);
}

Parsed ParseCSI(std::string_view s) {
  // The Linux console names F1..F5 as ESC [ [ A..E.
  if (s.size() > 2 && s[2] == '[') {
    if (s.size() < 4) return Incomplete();
    if (s[3] >= 'A' && s[3] <= 'E') {
      static constexpr std::string_view kF[] = {"f1", "f2", "f3", "f4", "f5"};
      return {4, std::string(kF[s[3] - 'A'])};
    }
    return Drop(4);
  }
  // Only the first kMaxSequence bytes are looked at, so that the outcome does not depend on
  // how the reads cut a long sequence.
  const size_t end = std::min(s.size(), kMaxSequence);
  size_t j = 2;
  while (j < end && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
  const size_t params_end = j;
  while (j < end && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
  if (j >= end) return j >= kMaxSequence ? Overlong() : Incomplete();
  const char f = s[j];
  if (f < 0x40 || f > 0x7e) return Drop(j);  // broken off: drop what came, read on from f
  return {j + 1, NameCSI(s.substr(2, params_end - 2), s.substr(params_end, j - params_end), f)};
}

Parsed ParseSS3(std::string_view s) {
  const size_t end = std::min(s.size(), kMaxSequence);
  size_t j = 2;
  while (j < end && s[j] >= '0' && s[j] <= '9') ++j;
  if (j >= end) return j >= kMaxSequence ? Overlong() : Incomplete();
  const char f = s[j];
  if (f < 0x40 || f > 0x7e) return Drop(j);
  int mod = 1;
  if (j > 2) (void)std::from_chars(s.data() + 2, s.data() + j, mod);
  if (f == 'M') return {j + 1, WithModifiers("enter", mod)};  // keypad Enter
  std::string_view name = LetterKey(f);
  return {j + 1, name.empty() ? "" : WithModifiers(name, mod)};
}

// One key typed without a leading ESC: a control character or a UTF-8 character.
Parsed ParsePlain(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {1, term::CharKeyName(c)};
  size_t want = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    want = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    want = 3;
  } else if (c >= 0xf0 && c <= 0xf4) {
    want = 4;
  } else {
    return Drop(1);
  }
  if (s.size() < want) {
    for (size_t i = 1; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return Drop(1);
    }
    return Incomplete();
  }
  const text::DecodedRune r = text::DecodeRune(s, 0);
  if (r.rune == text::kRuneError && r.size <= 1) return Drop(1);
  return {r.size, term::CharKeyName(r.rune)};
}

Parsed ParseOne(std::string_view s) {
  if (s[0] != kEsc) return ParsePlain(s);
  if (s.size() == 1) return Incomplete();
  if (s[1] == '[') return ParseCSI(s);
  if (s[1] == 'O') return ParseSS3(s);
  if (s[1] == kEsc) return {1, "esc"};  // Esc pressed twice; the second starts afresh
  Parsed p = ParsePlain(s.substr(1));
  if (p.size == 0) return Incomplete();
  return {p.size + 1, p.key.empty() ? "" : "alt+" + p.key};
}

}  // namespace

std::vector<std::string> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos < buf_.size()) {
    if (overlong_) {
      if (InSequence(buf_[pos])) {
        ++pos;
        continue;
      }
      overlong_ = false;  // the first other byte is read afresh
    }
    Parsed p = ParseOne(std::string_view(buf_).substr(pos));
    if (p.size == 0) break;
    if (!p.key.empty()) keys.push_back(std::move(p.key));
    overlong_ = p.overlong;
    pos += p.size;
  }
  buf_.erase(0, pos);
  return keys;
}

std::vector<std::string> KeyDecoder::Flush() {
  std::vector<std::string> keys;
  if (buf_ == "\x1b") {
    keys.push_back("esc");
  } else if (buf_ == "\x1b[" || buf_ == "\x1bO") {
    keys.push_back(std::string("alt+") + buf_[1]);
  }
  buf_.clear();
  overlong_ = false;
  return keys;
}

}  // namespace vek::platform::tui
