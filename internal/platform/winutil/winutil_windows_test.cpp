/*
 * Checks the Windows text, error and environment helpers against literal expectations. The two
 * conversion tests walk tables of input and wanted output, malformed text included, which has to
 * come out with U+FFFD in it. The other tests work on live system state: they set the thread's
 * last error or a process variable, then read it back through the helper.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/winutil/winutil.h"

namespace vek::platform::winutil {
namespace {

TEST(WinutilTest, UTF16ToUTF8) {
  struct Case {
    std::wstring in;
    std::string want;
  };
  // The pair D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600. In the last row only the first
  // D83D is replaced: the unit after a lone high surrogate may itself begin a valid pair.
  const std::vector<Case> cases = {
      {L"", ""},
      {L"C:\\Users\\me", "C:\\Users\\me"},
      {L"Zo\u00EB \u65E5\u672C", "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC"},
      // A surrogate pair is one character of four bytes.
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
      // Unpaired surrogates, high or low, at the end or in the middle.
      {std::wstring{L'a', wchar_t(0xD83D)}, "a\xEF\xBF\xBD"},
      {std::wstring{wchar_t(0xDE00), L'b'},
       "\xEF\xBF\xBD"
       "b"},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xD83D), wchar_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUTF8(c.in), c.want);
  }
}

TEST(WinutilTest, UTF8ToUTF16) {
  struct Case {
    std::string in;
    std::wstring want;
  };
  // F4 8F BF BF is U+10FFFF, the highest code point. Less 0x10000 it leaves 0xFFFFF, twenty
  // one-bits, hence DBFF DFFF.
  const std::vector<Case> cases = {
      {"", L""},
      {"plain", L"plain"},
      {"Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC", L"Zo\u00EB \u65E5\u672C"},
      {"\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
      {"\xF4\x8F\xBF\xBF", std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}},
      // One replacement per invalid byte.
      {"a\xFF"
       "b",
       L"a\uFFFDb"},
      {"\xE6\x97", L"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUTF16(c.in), c.want) << c.in;
  }
}

TEST(WinutilTest, ErrorTexts) {
  const std::string text = ErrorText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  // The wording follows the system's language, so only its shape is checked: not a bare number,
  // and no line break or space at the end.
  EXPECT_NE(text.find_first_not_of("0123456789"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), ' ');

  const Error err = APIError("CreateFileW", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(err.Message(), "CreateFileW: " + text);
  EXPECT_EQ(err.Code(), ERROR_FILE_NOT_FOUND);

  // A code no message table knows.
  EXPECT_EQ(ErrorText(0x2000FFFF), "winapi error #536936447");

  // Set right before the call, since other Windows calls may overwrite the thread's value.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(LastError("OpenProcess").Message(), "OpenProcess: " + ErrorText(ERROR_ACCESS_DENIED));
}

TEST(WinutilTest, GetEnvTellsUnsetFromEmpty) {
  const wchar_t* name = L"VEK_WINUTIL_TEST_VAR";
  // Removing a variable that does not exist may fail with this code, which serves as well.
  ASSERT_TRUE(SetEnvironmentVariableW(name, nullptr) || GetLastError() == ERROR_ENVVAR_NOT_FOUND);
  EXPECT_FALSE(GetEnv("VEK_WINUTIL_TEST_VAR").has_value());

  // GetEnvironmentVariableW returns 0 for an empty variable and for a missing one; only the last
  // error tells them apart.
  ASSERT_TRUE(SetEnvironmentVariableW(name, L""));
  auto empty = GetEnv("VEK_WINUTIL_TEST_VAR");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  // Longer than the first buffer, so the read has to grow.
  std::wstring long_value(1000, L'x');
  // Two bytes in UTF-8, so 1001 UTF-16 units become 1002 bytes.
  long_value += L"\u00EB";
  ASSERT_TRUE(SetEnvironmentVariableW(name, long_value.c_str()));
  auto got = GetEnv("VEK_WINUTIL_TEST_VAR");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string(1000, 'x') + "\xC3\xAB");

  SetEnvironmentVariableW(name, nullptr);
}

}  // namespace
}  // namespace vek::platform::winutil
