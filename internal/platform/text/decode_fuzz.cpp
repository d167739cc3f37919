// libFuzzer harness for the text decoders on any bytes:
//  - UTF-8: the characters read one by one and written again form valid UTF-8 with as many
//    characters as the input; a character read as valid is written back as the very bytes it
//    came from, so valid input comes out unchanged and every invalid byte becomes one U+FFFD.
//    Quote and TrimSpace stay within their promises on the same bytes.
//  - code page 866: valid UTF-8 with exactly one character per byte, ASCII unchanged, and no
//    two bytes giving the same character.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/text/cp866.h"
#include "internal/platform/text/utf8.h"

namespace {

namespace text = vek::platform::text;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckUTF8(std::string_view in) {
  std::string out;
  size_t runes = 0;
  size_t invalid = 0;
  size_t literal_replacements = 0;
  for (size_t i = 0; i < in.size();) {
    const text::DecodedRune d = text::DecodeRune(in, i);
    Check(d.size >= 1 && d.size <= 4 && i + d.size <= in.size());
    Check(d.rune <= 0x10FFFF && !(d.rune >= 0xD800 && d.rune <= 0xDFFF));
    const size_t before = out.size();
    text::AppendRune(out, d.rune);
    if (d.rune == text::kRuneError && d.size == 1) {
      ++invalid;
    } else {
      // The one shortest form: the bytes read are the bytes written.
      Check(out.compare(before, std::string::npos, in.substr(i, d.size)) == 0);
      if (d.rune == text::kRuneError) ++literal_replacements;
    }
    ++runes;
    i += d.size;
  }
  Check(text::DecodeRune(in, in.size()).size == 0);
  Check(text::ValidUTF8(out));
  Check(text::RuneCount(in) == runes && text::RuneCount(out) == runes);
  Check(text::ValidUTF8(in) == (invalid == 0));
  if (invalid == 0) Check(out == in);

  size_t replacements = 0;
  for (size_t pos = out.find("\xEF\xBF\xBD"); pos != std::string::npos;
       pos = out.find("\xEF\xBF\xBD", pos + 3)) {
    ++replacements;
  }
  Check(replacements == invalid + literal_replacements);

  const std::string quoted = text::Quote(in);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  Check(text::ValidUTF8(quoted));

  // TrimSpace cuts only white space, and only whole characters.
  const std::string_view trimmed = text::TrimSpace(in);
  Check(trimmed.data() >= in.data() && trimmed.data() + trimmed.size() <= in.data() + in.size());
  const std::string_view head = in.substr(0, static_cast<size_t>(trimmed.data() - in.data()));
  const std::string_view tail = in.substr(head.size() + trimmed.size());
  for (const std::string_view cut : {head, tail}) {
    for (size_t i = 0; i < cut.size();) {
      const text::DecodedRune d = text::DecodeRune(cut, i);
      Check(text::IsSpace(d.rune) && !(d.rune == text::kRuneError && d.size == 1));
      i += d.size;
    }
  }
  Check(text::TrimSpace(trimmed) == trimmed);
}

void CheckCP866(std::string_view in) {
  // The character each byte value has given so far, to catch two bytes sharing one.
  static std::array<char32_t, 256> seen{};
  const std::string out = text::DecodeCP866(in);
  Check(text::ValidUTF8(out));
  size_t pos = 0;
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    const text::DecodedRune d = text::DecodeRune(out, pos);
    Check(d.size >= 1);
    Check(b < 0x80 ? d.rune == b : d.rune >= 0x80 && d.rune != text::kRuneError);
    if (b != 0 && seen[b] == 0) {
      for (const char32_t other : seen) Check(other != d.rune);
      seen[b] = d.rune;
    }
    Check(b == 0 || seen[b] == d.rune);
    pos += d.size;
  }
  Check(pos == out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckUTF8(in);
  CheckCP866(in);
  return 0;
}
