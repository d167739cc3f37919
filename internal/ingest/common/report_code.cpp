#include "internal/ingest/common/report_code.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vek::ingest {
namespace {

bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpperHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }

}  // namespace

bool ValidDiagnosticID(std::string_view id) {
  if (id.size() != 21 && id.size() != 19) return false;
  if (!id.starts_with("VEK-") || id[12] != '-') return false;
  const std::string_view date = id.substr(4, 8), tail = id.substr(13);
  return AllOf(date, IsDigit) &&
         (tail.size() == 8 ? AllOf(tail, IsUpperHex) : AllOf(tail, IsDigit));
}

std::string CodeKey(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  if (!out.empty() && !out.starts_with("VEK")) out.insert(0, "VEK");
  return out;
}

std::string CodeTail(std::string_view code_key) {
  return code_key.size() > 11 ? std::string(code_key.substr(11)) : std::string();
}

std::string SpokenCode::Key() const {
  return date.size() == 8 && !tail.empty() ? "VEK" + date + tail : std::string();
}

namespace {

// The text as code points; a byte that starts no UTF-8 sequence counts as a separator.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80             ? 0
                  : (b & 0xE0) == 0xC0 ? 1
                  : (b & 0xF0) == 0xE0 ? 2
                  : (b & 0xF8) == 0xF0 ? 3
                                       : -1;
    if (n < 0 || s.size() - i <= static_cast<size_t>(n)) {
      out.push_back(U' ');
      ++i;
      continue;
    }
    char32_t c = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k <= n; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!ok) {
      out.push_back(U' ');
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<size_t>(n) + 1;
  }
  return out;
}

// Cyrillic letters in upper case; other code points as they are.
char32_t FoldCyrillic(char32_t c) {
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c == 0x451) return 0x401;  // ё
  return c;
}

bool IsCyrillic(char32_t c) { return (c >= 0x410 && c <= 0x42F) || c == 0x401; }

// The Latin letter (or digit) a Cyrillic capital looks like; 0 for none.
char ShapeOf(char32_t c) {
  switch (c) {
    case U'А':
      return 'A';
    case U'В':
      return 'B';
    case U'С':
      return 'C';
    case U'Е':
    case U'Ё':
      return 'E';
    case U'Н':
      return 'H';
    case U'К':
      return 'K';
    case U'М':
      return 'M';
    case U'О':
      return 'O';
    case U'Р':
      return 'P';
    case U'Т':
      return 'T';
    case U'Х':
      return 'X';
    case U'З':
      return '3';
    default:
      return 0;
  }
}

// The Latin key a Cyrillic capital sits on in the Russian (ЙЦУКЕН) layout; '?' for the keys
// of punctuation.
char KeyOf(char32_t c) {
  static constexpr std::array<char, 32> kKeys = {
      // А Б В Г Д Е Ж З И Й К Л М Н О П
      'F', '?', 'D', 'U', 'L', 'T', '?', 'P', 'B', 'Q', 'R', 'K', 'V', 'Y', 'J', 'G',
      // Р С Т У Ф Х Ц Ч Ш Щ Ъ Ы Ь Э Ю Я
      'H', 'C', 'N', 'E', 'A', '?', 'W', 'X', 'I', 'O', '?', 'S', 'M', '?', '?', 'Z'};
  if (c >= 0x410 && c <= 0x42F) return kKeys[c - 0x410];
  return '?';  // Ё
}

enum class Reading { kShape, kLayout };

// A code point as read one way, upper case; 0 for a separator.
char Read(char32_t c, Reading how) {
  if (c >= '0' && c <= '9') return static_cast<char>(c);
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c);
  c = FoldCyrillic(c);
  if (!IsCyrillic(c)) return 0;
  if (how == Reading::kShape) {
    if (char shape = ShapeOf(c)) return shape;
  }
  return KeyOf(c);
}

// Letters that stand for digits once the prefix is behind.
char AsDigit(char c) {
  if (c == 'O') return '0';
  if (c == 'I' || c == 'L') return '1';
  return c;
}

bool IsHexChar(char c) { return IsUpperHex(c); }

// The prefixes people say or type before the date, longest first.
constexpr std::u32string_view kPrefixes[] = {U"VEK", U"VEC", U"WEK", U"ВЕК", U"ВЭК",
                                             U"МУЛ", U"VK",  U"ВК",  U"МЛ"};

bool IsSeparator(char32_t c) { return Read(c, Reading::kShape) == 0; }

// The text after its prefix: a known one, or a leading run of letters that no reading takes
// for hex digits ("VEQ-", "BЕК ").
std::u32string_view AfterPrefix(std::u32string_view text) {
  while (!text.empty() && IsSeparator(text.front())) text.remove_prefix(1);
  std::u32string folded;
  for (char32_t c : text.substr(0, 3)) {
    folded.push_back(c >= 'a' && c <= 'z' ? c - 32 : FoldCyrillic(c));
  }
  for (std::u32string_view p : kPrefixes) {
    if (std::u32string_view(folded).starts_with(p)) return text.substr(p.size());
  }
  size_t run = 0;
  while (run < text.size() && !IsSeparator(text[run]) && !(text[run] >= '0' && text[run] <= '9')) {
    ++run;
  }
  if (run == 0 || run > 4 || run == text.size()) return text;
  for (Reading how : {Reading::kShape, Reading::kLayout}) {
    bool hex = true;
    for (char32_t c : text.substr(0, run)) hex = hex && IsHexChar(AsDigit(Read(c, how)));
    if (hex) return text;
  }
  return text.substr(run);
}

bool AllDigits(std::string_view s) { return !s.empty() && AllOf(s, IsDigit); }

int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

bool IsDate(std::string_view yyyymmdd) {
  if (yyyymmdd.size() != 8 || !AllDigits(yyyymmdd)) return false;
  const int year = Number(yyyymmdd.substr(0, 4)), month = Number(yyyymmdd.substr(4, 2)),
            day = Number(yyyymmdd.substr(6, 2));
  return year >= 2000 && year <= 2099 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::string TwoDigits(std::string_view s) {
  return s.size() == 1 ? "0" + std::string(s) : std::string(s);
}

std::string Joined(const std::vector<std::string>& tokens, size_t from) {
  std::string out;
  for (size_t i = from; i < tokens.size(); ++i) out += tokens[i];
  return out;
}

// The text after the prefix read one way: the date, if it holds one, and the tail.
std::vector<SpokenCode> ReadAs(std::u32string_view text, Reading how) {
  std::vector<std::string> t;
  bool open = false;
  for (char32_t c : text) {
    const char r = Read(c, how);
    if (r == 0) {
      open = false;
      continue;
    }
    if (!open) t.emplace_back();
    open = true;
    t.back().push_back(AsDigit(r));
  }
  const std::string s = Joined(t, 0);
  auto sized = [&](size_t i, size_t lo, size_t hi) {
    return t.size() > i && AllDigits(t[i]) && t[i].size() >= lo && t[i].size() <= hi;
  };
  if (sized(0, 4, 4) && sized(1, 1, 2) && sized(2, 1, 2)) {
    const std::string date = t[0] + TwoDigits(t[1]) + TwoDigits(t[2]);
    if (IsDate(date)) return {{date, Joined(t, 3)}};
  }
  if (sized(0, 1, 2) && sized(1, 1, 2) && sized(2, 4, 4)) {
    const std::string date = t[2] + TwoDigits(t[1]) + TwoDigits(t[0]);
    if (IsDate(date)) return {{date, Joined(t, 3)}};
  }
  if (sized(0, 6, 10) && t.size() >= 2 && s.size() - t[0].size() >= 6) {
    return {{t[0].size() == 8 ? t[0] : "", Joined(t, 1)}};
  }
  if (s.size() >= 8 && IsDate(s.substr(0, 8))) {
    if (s.size() == 8) return {{s, ""}, {"", s}};
    if (s.size() >= 14) return {{s.substr(0, 8), s.substr(8)}};
  }
  if (s.size() >= 14 && AllDigits(s.substr(0, 6))) return {{"", s.substr(s.size() - 8)}};
  if (s.empty()) return {};
  return {{"", s}};
}

// How many characters of a reading are no digits where digits belong or no hex where hex does.
size_t Misfits(const std::vector<SpokenCode>& readings) {
  size_t n = 0;
  for (const SpokenCode& r : readings) {
    n += static_cast<size_t>(
        std::count_if(r.tail.begin(), r.tail.end(), [](char c) { return !IsHexChar(c); }));
    n += static_cast<size_t>(
        std::count_if(r.date.begin(), r.date.end(), [](char c) { return !IsDigit(c); }));
  }
  return n;
}

}  // namespace

std::vector<SpokenCode> ReadSpokenCode(std::string_view typed) {
  const std::u32string text = Decode(typed);
  const std::u32string_view rest = AfterPrefix(text);
  // Typed in the Russian layout: a letter that looks like no Latin one (as У and Л of МУЛ;
  // Э is said in ВЭК).
  bool layout = false;
  for (char32_t c : text) {
    c = FoldCyrillic(c);
    if (IsCyrillic(c) && ShapeOf(c) == 0 && c != U'Э') layout = true;
  }
  std::vector<SpokenCode> shape = ReadAs(rest, Reading::kShape);
  std::vector<SpokenCode> keys = ReadAs(rest, Reading::kLayout);
  if (Misfits(keys) < Misfits(shape) || (layout && Misfits(keys) == Misfits(shape))) {
    std::swap(shape, keys);
  }
  // The other reading only when it fits as well: "ЕD2ЕD8АЕ" is no layout's "TD2TD8FT".
  if (Misfits(keys) > Misfits(shape)) return shape;
  for (SpokenCode& r : keys) {
    if (std::find(shape.begin(), shape.end(), r) == shape.end()) shape.push_back(std::move(r));
  }
  return shape;
}

}  // namespace vek::ingest
