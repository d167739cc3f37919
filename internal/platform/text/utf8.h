// UTF-8 helpers: decoding with one replacement per invalid byte, validity, Unicode white
// space, printability and double-quoted escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vek::platform::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 at the end
};

// Decodes the character that starts at s[pos]. An invalid byte (a stray continuation, an
// overlong form, a surrogate, a truncated sequence, above U+10FFFF) gives {kRuneError, 1}.
DecodedRune DecodeRune(std::string_view s, size_t pos);

bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the separators.
bool IsSpace(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The text in double quotes with escapes: \a \b \f \n \r \t \v \\ \", \xNN for control
// characters and invalid bytes, \uNNNN or \UNNNNNNNN for other unprintable characters.
std::string Quote(std::string_view s);

// The text made safe for a terminal or a log line: each C0 control character (line feed and
// tab included), DEL and each C1 character (U+0080 to U+009F) becomes a visible escape (\n, \r,
// \t, \xNN for the rest of C0 and DEL, \u00NN for C1), and an invalid byte becomes \xNN, since
// some terminals read a lone 0x9B as a control sequence. Everything else, backslashes included,
// stays as it is.
std::string Neutralize(std::string_view s);

// Number of characters (code points, an invalid byte counting as one).
size_t RuneCount(std::string_view s);

}  // namespace vek::platform::text
