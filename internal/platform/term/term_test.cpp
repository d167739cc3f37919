/*
 * Checks the functions that turn input into key names: CharKeyName for one character and
 * ConsoleKeyName for a Windows key record. Both tests walk a table of inputs and exact expected
 * names, where an empty name means that the input gives no key. The records are built by hand, so
 * no console is needed. EXPECT_EQ does not stop the test, so one run reports every failing row.
 */
#include "internal/platform/term/term.h"

#include <gtest/gtest.h>

namespace vek::platform::term {
namespace {

// A control character without a name of its own is named by the character 0x40 above it: 0x01
// gives "ctrl+a" and 0x1c gives "ctrl+\". Named keys come before that rule, so 0x09 is "tab" and
// not "ctrl+i".
TEST(CharKeyNameTest, NamesEveryKindOfCharacter) {
  const struct {
    char32_t c;
    const char* want;
  } cases[] = {
      {'\r', "enter"},     {'\n', "enter"},  {'\t', "tab"},    {0x7f, "backspace"},
      {0x08, "backspace"}, {0x1b, "esc"},    {' ', "space"},   {0x01, "ctrl+a"},
      {0x03, "ctrl+c"},    {0x1a, "ctrl+z"}, {0x00, "ctrl+@"}, {0x1c, "ctrl+\\"},
      {0x1d, "ctrl+]"},    {0x1f, "ctrl+_"}, {'q', "q"},       {'Q', "Q"},
      {U'я', "я"},         {U'日', "日"},    {U'😀', "😀"},      {0x85, ""},
      {0x9b, ""},          {0x200e, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CharKeyName(c.c), c.want) << "U+" << std::hex << static_cast<uint32_t>(c.c);
  }
}

// The Windows console's key records must name keys exactly as a POSIX terminal's bytes do.
TEST(ConsoleKeyNameTest, NamesKeysAsTheByteDecoderDoes) {
  // Each key lists the virtual key code, the character, then ctrl, alt and shift. Shift is not
  // named where the character already shows it: 'Q' stays "Q", while Tab becomes "shift+tab".
  const struct {
    ConsoleKey key;
    const char* want;
  } cases[] = {
      {{0x51, U'q', false, false, false}, "q"},
      {{0x51, U'Q', false, false, true}, "Q"},
      {{0x43, 0x03, true, false, false}, "ctrl+c"},
      {{0x41, 0x01, true, false, false}, "ctrl+a"},
      {{0x51, U'q', false, true, false}, "alt+q"},
      {{0x1b, 0x1b, false, false, false}, "esc"},
      {{0x0d, U'\r', false, false, false}, "enter"},
      // Delivered by their keys alone, with no character.
      {{0x1b, 0, false, false, false}, "esc"},
      {{0x0d, 0, false, false, false}, "enter"},
      {{0x0d, U'\n', true, false, false}, "enter"},
      {{0x09, U'\t', false, false, false}, "tab"},
      {{0x09, U'\t', false, false, true}, "shift+tab"},
      {{0x08, 0x08, false, false, false}, "backspace"},
      {{0x20, U' ', false, false, false}, "space"},
      {{0x26, 0, false, false, false}, "up"},
      {{0x28, 0, false, false, false}, "down"},
      {{0x25, 0, false, false, false}, "left"},
      {{0x27, 0, false, false, false}, "right"},
      {{0x26, 0, true, false, false}, "ctrl+up"},
      {{0x27, 0, false, false, true}, "shift+right"},
      {{0x24, 0, false, false, false}, "home"},
      {{0x23, 0, false, false, false}, "end"},
      {{0x21, 0, false, false, false}, "pgup"},
      {{0x22, 0, false, false, false}, "pgdown"},
      {{0x2d, 0, false, false, false}, "insert"},
      {{0x2e, 0, false, false, false}, "delete"},
      {{0x70, 0, false, false, false}, "f1"},
      {{0x7b, 0, false, false, false}, "f12"},
      {{0x44, U'д', false, false, false}, "д"},
      // AltGr (Ctrl+Alt) types a character, not a chord.
      {{0x51, U'@', true, true, false}, "@"},
      // Lone modifiers and Caps Lock type nothing.
      {{0x10, 0, false, false, true}, ""},
      {{0x11, 0, true, false, false}, ""},
      {{0x14, 0, false, false, false}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleKeyName(c.key), c.want)
        << "vk " << c.key.virtual_key << " ch " << static_cast<uint32_t>(c.key.ch);
  }
}

}  // namespace
}  // namespace vek::platform::term
