#include "internal/platform/term/term.h"

#include "internal/platform/text/utf8.h"

namespace vek::platform::term {

std::string CharKeyName(char32_t c) {
  switch (c) {
    case '\r':
    case '\n':
      return "enter";
    case '\t':
      return "tab";
    case 0x7f:
    case 0x08:
      return "backspace";
    case 0x1b:
      return "esc";
    case ' ':
      return "space";
    case 0x00:
      return "ctrl+@";
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    case 0x1f:
      return "ctrl+_";
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1a) return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  if (!text::IsPrint(c)) return "";
  std::string out;
  text::AppendRune(out, c);
  return out;
}

namespace {

// Windows virtual-key codes, spelled out so that this file builds on every OS.
std::string_view VirtualKeyName(uint16_t vk) {
  switch (vk) {
    case 0x21:
      return "pgup";
    case 0x22:
      return "pgdown";
    case 0x23:
      return "end";
    case 0x24:
      return "home";
    case 0x25:
      return "left";
    case 0x26:
      return "up";
    case 0x27:
      return "right";
    case 0x28:
      return "down";
    case 0x2d:
      return "insert";
    case 0x2e:
      return "delete";
    default:
      break;
  }
  if (vk >= 0x70 && vk <= 0x7b) {  // VK_F1..VK_F12
    static constexpr std::string_view kF[] = {"f1", "f2", "f3", "f4",  "f5",  "f6",
                                              "f7", "f8", "f9", "f10", "f11", "f12"};
    return kF[vk - 0x70];
  }
  return "";
}

std::string Modifiers(bool ctrl, bool alt, bool shift) {
  std::string m;
  if (ctrl) m += "ctrl+";
  if (alt) m += "alt+";
  if (shift) m += "shift+";
  return m;
}

}  // namespace

std::string ConsoleKeyName(const ConsoleKey& key) {
  // Esc and Enter by their keys too: some consoles deliver them with no character.
  if (key.virtual_key == 0x1b || key.virtual_key == 0x0d) {
    const std::string name = key.virtual_key == 0x1b ? "esc" : "enter";
    return key.alt && !key.ctrl ? "alt+" + name : name;
  }
  if (std::string_view named = VirtualKeyName(key.virtual_key); !named.empty()) {
    return Modifiers(key.ctrl, key.alt, key.shift) + std::string(named);
  }
  if (key.virtual_key == 0x09 && key.shift) return "shift+tab";
  if (key.ch == 0) return "";
  // Ctrl together with Alt is how AltGr reaches a program: the character it made is the key.
  const bool alt_only = key.alt && !key.ctrl;
  std::string name = CharKeyName(key.ch);
  if (name.empty()) return "";
  return alt_only ? "alt+" + name : name;
}

}  // namespace vek::platform::term
