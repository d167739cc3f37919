/*
 * Builds a JSON document in one string, placing commas and escapes as it goes. Values and keys
 * first pass through BeforeValue, which decides on a comma and a new line from the stack of open
 * levels and from after_key_, which Key sets until its value comes. Strings and keys then go
 * through AppendQuoted, which copies unchanged runs whole and replaces invalid UTF-8. Begin and
 * End calls have to pair up, as an End reads and pops the top level.
 */
#include "internal/platform/json/writer.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vek::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are: printable ASCII but " \ < > &.
constexpr std::array<bool, 256> MakeSafeTable() {
  // Control bytes and everything from 0x80 up stay false. DEL is let through, as JSON asks for
  // escapes only below 0x20.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  t[0x7F] = true;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

// The number of leading bytes from p that need no attention: printable ASCII other than
// " \\ < > &. Looks at most up to end; may stop early, which only sends bytes down the careful
// path.
inline size_t SafePrefix(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // Whole blocks only, so that a load does not run past end; the loop after this one takes the
  // remaining bytes.
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed compare: bytes from 0x80 up count as below 0x20 too.
    __m128i bad = _mm_cmplt_epi8(v, space);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, quote));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, lt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, gt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(bad);
    // Bit 0 stands for the first byte of the block, so the lowest set bit marks the first byte to
    // look at: mask 0x28 gives 3.
    if (mask != 0) return static_cast<size_t>(q - p) + static_cast<size_t>(__builtin_ctz(mask));
    q += 16;
  }
#endif
  while (q < end && *q < 0x80 && kSafe[*q]) ++q;
  return static_cast<size_t>(q - p);
}

}  // namespace

// The bytes from start up to i are accepted but not yet copied. They go out in one append when
// something has to be replaced, and start then moves past the replaced input.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    i += SafePrefix(p + i, p + n);
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    // Two-byte characters (Cyrillic among them) are the common case: take a run of them,
    // mixed with safe ASCII, without going back to the wide scan for every letter.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
          if (!kSafe[c]) break;
          ++i;
        } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
          i += 2;
        } else {
          break;
        }
      }
      continue;
    }
    // Longer sequences: validate inline.
    size_t need = 0;
    uint32_t r = 0;
    uint32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, r = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, r = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, r = b & 0x07, min = 0x10000;
    }
    bool ok = need > 0;
    if (ok) {
      for (size_t k = 1; k <= need; ++k) {
        if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        r = (r << 6) | (p[i + k] & 0x3F);
      }
    }
    // Rejects overlong forms (E0 80 80 gives 0, below 0x800), values past 0x10FFFF and surrogates.
    if (ok && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    if (!ok) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += need + 1;
      start = i;
      continue;
    }
    i += need + 1;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value after its key needs no separator, since Key has already placed it. Otherwise the first
// entry of a level clears empty, and later ones get a comma.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_) NewLine(stack_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true});
}

void Writer::EndObject() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  // After the pop the stack's size is the parent's depth, which lines the brace up with the line
  // that opened the object.
  if (indent_ && !empty) NewLine(stack_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false});
}

void Writer::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) NewLine(stack_.size());
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
}

void Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

}  // namespace vek::platform::json
