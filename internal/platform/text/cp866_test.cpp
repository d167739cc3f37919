/*
 * Pins DecodeCP866 to exact UTF-8 for sample text, signs and box drawing, then decodes all 256
 * byte values at once to check validity and length.
 */
#include "internal/platform/text/cp866.h"

#include <gtest/gtest.h>

#include "internal/platform/text/utf8.h"

namespace vek::platform::text {
namespace {

TEST(CP866, DecodesCyrillicAndBoxDrawing) {
  // "Привет, мир" as the Russian console writes it.
  EXPECT_EQ(DecodeCP866("\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0"), "Привет, мир");
  EXPECT_EQ(DecodeCP866("\xF0\xF1"), "Ёё");
  EXPECT_EQ(DecodeCP866("\xC9\xCD\xBB"), "╔═╗");
  EXPECT_EQ(DecodeCP866("\xFC\xFF"), "№\xC2\xA0");
  EXPECT_EQ(DecodeCP866("plain\r\n"), "plain\r\n");
  EXPECT_EQ(DecodeCP866(""), "");
}

TEST(CP866, EveryByteGivesOneValidCharacter) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string decoded = DecodeCP866(all);
  EXPECT_TRUE(ValidUTF8(decoded));
  EXPECT_EQ(RuneCount(decoded), 256u);
  // 128 characters of one byte, 76 of two and 52 of three: 128 + 152 + 156.
  EXPECT_EQ(decoded.size(), 436u);
}

}  // namespace
}  // namespace vek::platform::text
