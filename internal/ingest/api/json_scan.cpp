#include "internal/ingest/api/json_scan.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vek::ingest {

namespace {

// Deep enough for any report (it nests five levels), shallow enough for the stack.
constexpr int kMaxDepth = 512;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of x is zero / below n (n <= 128), the classic bit tricks.
constexpr uint64_t HasZero(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
constexpr uint64_t HasLess(uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHighs; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  JSONScan Run() {
    JSONScan out;
    out_ = &out;
    SkipSpace();
    out.is_object = p_ < end_ && *p_ == '{';
    if (!Value(0)) return JSONScan{};
    SkipSpace();
    if (p_ != end_) return JSONScan{};
    out.valid = true;
    return out;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Literal(const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool Digits() {
    const unsigned char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool Number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }

  // One \uXXXX escape after the backslash and 'u'; the code unit or -1.
  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  bool Escape() {
    if (p_ >= end_) return false;
    const unsigned char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        const int unit = Hex4();
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        // A high surrogate needs its low one right after it.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        const int low = Hex4();
        return low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  // One UTF-8 sequence of two to four bytes starting at p_ (lead byte >= 0x80).
  bool UTF8() {
    const unsigned char c = *p_;
    auto cont = [&](ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return end_ - p_ > i && p_[i] >= lo && p_[i] <= hi;
    };
    int n;
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (c == 0xE0) {
      n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = cont(1) && cont(2) ? 3 : 0;
    } else if (c == 0xED) {
      n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (c == 0xF0) {
      n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (c == 0xF4) {
      n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    } else {
      n = 0;
    }
    p_ += n;
    return n != 0;
  }

#if defined(__SSE2__)
  // Skips the plain part of a string's inside sixteen bytes at a time: ASCII other than the
  // quote, the backslash and control bytes, and well-formed two-byte UTF-8 sequences (the
  // letters of the Russian tools' output). Stops at the first byte that needs a closer look,
  // at a character's start.
  void SkipPlain() {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i below_c0 = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i above_c1 = _mm_set1_epi8(static_cast<char>(0xC1));
    const __m128i below_e0 = _mm_set1_epi8(static_cast<char>(0xE0));
    while (end_ - p_ >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // As signed bytes: ASCII is 0..127, continuation bytes (0x80..0xBF) are below -64, and
      // two-byte leads (0xC2..0xDF) lie between -63 and -32.
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(x));
      const unsigned special =
          static_cast<unsigned>(_mm_movemask_epi8(
              _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                           _mm_cmplt_epi8(x, space)))) &
          ~high;
      const unsigned cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(x, below_c0)));
      const unsigned lead = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpgt_epi8(x, above_c1), _mm_cmplt_epi8(x, below_e0))));
      // A continuation byte must follow a lead and a lead must be followed by one: the two
      // masks, one shifted, differ where either fails. A lead in the last byte is judged with
      // the next block.
      const unsigned bad = special | (high & ~(cont | lead)) | (((lead << 1) ^ cont) & 0xFFFFu);
      if (bad == 0) {
        p_ += (lead & 0x8000u) != 0 ? 15 : 16;
        continue;
      }
      unsigned stop = static_cast<unsigned>(__builtin_ctz(bad));
      // A lead right before the trouble starts a broken sequence: the byte loop judges it.
      if (stop > 0 && ((lead >> (stop - 1)) & 1u) != 0) {
        p_ += stop - 1;
        return;
      }
      p_ += stop;
      return;
    }
  }
#else
  // Eight plain ASCII bytes at a time: no quote, backslash, control or non-ASCII byte.
  void SkipPlain() {
    while (end_ - p_ >= 8) {
      uint64_t x;
      std::memcpy(&x, p_, 8);
      if (HasZero(x ^ (kOnes * '"')) | HasZero(x ^ (kOnes * '\\')) | HasLess(x, 0x20) |
          (x & kHighs)) {
        return;
      }
      p_ += 8;
    }
  }
#endif

  // A string token; with `raw` it receives the token with its quotes.
  bool String(std::string_view* raw) {
    const unsigned char* start = p_;
    ++p_;
    for (;;) {
      SkipPlain();
      if (p_ >= end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        if (raw != nullptr) {
          *raw = std::string_view(reinterpret_cast<const char*>(start),
                                  static_cast<size_t>(p_ - start));
        }
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!Escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        if (!UTF8()) return false;
      } else {
        ++p_;
      }
    }
  }

  static std::string Decode(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) {
      return std::string(raw.substr(1, raw.size() - 2));
    }
    // Rare (a code with escapes): the token is already known to be valid.
    return nlohmann::json::parse(raw).get<std::string>();
  }

  bool Object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return false;
      std::string_view key;
      if (!String(&key)) return false;
      SkipSpace();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      std::optional<std::string>* slot = nullptr;
      if (depth == 1) {
        const std::string name = Decode(key);
        if (name == "schema_version") slot = &out_->schema_version;
        if (name == "diagnostic_id") slot = &out_->diagnostic_id;
      }
      if (slot != nullptr && p_ < end_ && *p_ == '"') {
        std::string_view value;
        if (!String(&value)) return false;
        *slot = Decode(value);
      } else {
        if (slot != nullptr) slot->reset();
        if (!Value(depth)) return false;
      }
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        SkipSpace();
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  JSONScan* out_ = nullptr;
};

}  // namespace

JSONScan ScanJSON(std::string_view text) { return Scanner(text).Run(); }

}  // namespace vek::ingest
