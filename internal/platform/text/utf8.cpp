/*
 * Decodes, checks, trims and escapes UTF-8 text held in string views. DecodeRune is the base: the
 * scanning functions call it at a byte offset and advance by the size it returns, which is at
 * least 1 before the end, so their loops finish on broken input too. A bad byte shows as
 * kRuneError with size 1; both must be tested, because a genuine U+FFFD in the text decodes to the
 * same rune with size 3. The functions share no mutable state, and the escaping ones build a new
 * string.
 */
#include "internal/platform/text/utf8.h"

namespace vek::platform::text {

// The lead byte fixes the number of continuation bytes and supplies the top bits; each
// continuation byte then adds six. A failure consumes one byte even if more were read, so decoding
// resumes at the very next byte and a good character after a broken lead is not lost.
DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t need = 0;
  char32_t r = 0;
  // Smallest value that needs this length; a lower result is an overlong form.
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because two-byte forms starting with them could encode nothing
  // above 0x7F.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return {kRuneError, 1};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // E0 80 AF has a proper shape but yields 0x2F, below 0x800, so it fails; ED A0 80 yields the
  // surrogate 0xD800 and fails too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Substituting before the length is chosen keeps the appended bytes valid UTF-8, whatever value
  // comes in.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works by exclusion: a code point in none of the ranges below counts as printable, even an
// unassigned one.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;  // no-break space, soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) {
    return false;  // spaces, separators and format characters
  }
  if (r == 0x061C || r == 0x180E || (r >= 0x0600 && r <= 0x0605) || r == 0x06DD || r == 0x070F ||
      (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if (r >= 0xD800 && r <= 0xDFFF) return false;                              // surrogates
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;            // private use
  // The mask ignores the plane, so it catches the last two code points of each: 0x1FFFF & 0xFFFE
  // is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // non-characters
  if (r >= 0xE0000 && r <= 0xE007F) return false;                            // tags
  return r <= 0x10FFFF;
}

// The result is a view into the caller's text, so it must not outlive that storage. Invalid bytes
// are not white space and stop the trimming on either side.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto d = DecodeRune(s, start);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t begin = end - 1;
    // Goes back at most three bytes, the most continuation bytes a character can have. For E3 80
    // 80 (U+3000) it steps back twice and lands on E3.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    auto d = DecodeRune(s, begin);
    // The decoded character has to end exactly at end; otherwise the tail is a stray or cut-off
    // piece and stays.
    if (begin + d.size != end || (d.size == 1 && d.rune == kRuneError)) break;
    if (!IsSpace(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Writes a fixed width, highest digit first, padded with zeros: 0xA0 with 4 digits gives 00a0.
// Bits above that width are lost, so digits must fit the value.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto d = DecodeRune(s, i);
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      // Takes the raw byte from s, since the decoded rune is just the replacement character.
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string Neutralize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Backslashes pass through here unescaped, so the result cannot be turned back: a line feed
    // and a typed backslash followed by n look the same.
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const auto d = DecodeRune(s, i);
    if (d.size == 1 && d.rune == kRuneError && b >= 0x80) {
      out += "\\x";
      AppendHex(out, b, 2);
    } else if (d.rune == '\n') {
      out += "\\n";
    } else if (d.rune == '\r') {
      out += "\\r";
    } else if (d.rune == '\t') {
      out += "\\t";
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      out += "\\x";
      AppendHex(out, d.rune, 2);
    } else if (d.rune >= 0x80 && d.rune <= 0x9F) {
      out += "\\u";
      AppendHex(out, d.rune, 4);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

}  // namespace vek::platform::text
