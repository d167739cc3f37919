/*
 * Checks the UTF-8 helpers against literal bytes, including malformed ones. Expected values are
 * written out by hand, and Quote also serves to print failing inputs readably, so its own table
 * compares against plain literals.
 */
#include "internal/platform/text/utf8.h"

#include <gtest/gtest.h>

namespace vek::platform::text {
namespace {

TEST(UTF8, ValidityAndDecoding) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain"));
  EXPECT_TRUE(ValidUTF8("Привет \xF0\x9F\x98\x80"));
  // In order: a byte that can't lead, an overlong slash, a surrogate, a truncated sequence, a
  // stray continuation and 0x110000, one past the Unicode limit.
  for (const char* bad :
       {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << Quote(bad);
  }
  auto d = DecodeRune("\xD0\x9F", 0);
  EXPECT_EQ(d.rune, U'П');
  EXPECT_EQ(d.size, 2u);
  EXPECT_EQ(RuneCount("Цели проверки"), 13u);
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(RuneCount("a\xFF"
                      "b"),
            3u);
}

TEST(UTF8, TrimSpaceRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(TrimSpace(" \r\n "), "");
  // The space goes but the invalid byte stays, as it is not white space.
  EXPECT_EQ(TrimSpace("\xFF "), "\xFF");
}

TEST(UTF8, QuoteEscapesLikeDoubleQuotedLiterals) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"Привет", "\"Привет\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(UTF8, NeutralizeEscapesWhatATerminalWouldObey) {
  struct Case {
    // A view with an explicit length lets one row hold a NUL byte, where a C string would end.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain C:\\Users\\x \"q\"", "plain C:\\Users\\x \"q\""},
      {"Отчет отправлен", "Отчет отправлен"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string_view("\0x\x7f", 3), "\\x00x\\x7f"},
      {"\xC2\x9B"
       "31m \xC2\x80\xC2\x9F\xC2\xA0",
       "\\u009b31m \\u0080\\u009f\xC2\xA0"},
      {"\x9b"
       "2J\xff",
       "\\x9b2J\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Neutralize(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace vek::platform::text
