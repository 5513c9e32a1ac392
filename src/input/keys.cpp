/*
 * Holds the fixed table from key names to virtual-key codes and the set of codes that need the
 * extended flag. lookupKey turns a name into a code, and isExtendedKey then answers for that code
 * alone, so two names that share a code also share the flag.
 */
#include "input/keys.h"

namespace yarvo {
namespace {

KeyTable buildKeyTable() {
  KeyTable t = {
      {"Enter", 0x0D},
      // The numpad Enter deliberately goes out as the main Enter key.
      {"NumpadEnter", 0x0D},
      {"Escape", 0x1B},
      {"Backspace", 0x08},
      {"Tab", 0x09},
      {"Space", 0x20},
      {"ShiftLeft", 0xA0},
      {"ShiftRight", 0xA1},
      {"ControlLeft", 0xA2},
      {"ControlRight", 0xA3},
      {"AltLeft", 0xA4},
      {"AltRight", 0xA5},
      {"MetaLeft", 0x5B},
      {"MetaRight", 0x5C},
      {"ContextMenu", 0x5D},
      {"ArrowLeft", 0x25},
      {"ArrowUp", 0x26},
      {"ArrowRight", 0x27},
      {"ArrowDown", 0x28},
      {"Insert", 0x2D},
      {"Delete", 0x2E},
      {"Home", 0x24},
      {"End", 0x23},
      {"PageUp", 0x21},
      {"PageDown", 0x22},
      {"CapsLock", 0x14},
      {"NumLock", 0x90},
      {"ScrollLock", 0x91},
      {"PrintScreen", 0x2C},
      {"Pause", 0x13},
      {"Minus", 0xBD},
      {"Equal", 0xBB},
      {"BracketLeft", 0xDB},
      {"BracketRight", 0xDD},
      {"Backslash", 0xDC},
      {"Semicolon", 0xBA},
      {"Quote", 0xDE},
      {"Backquote", 0xC0},
      {"Comma", 0xBC},
      {"Period", 0xBE},
      {"Slash", 0xBF},
      {"IntlBackslash", 0xE2},
      {"NumpadMultiply", 0x6A},
      {"NumpadAdd", 0x6B},
      {"NumpadSubtract", 0x6D},
      {"NumpadDecimal", 0x6E},
      {"NumpadDivide", 0x6F},
  };
  // The virtual-key codes of letters and digits equal their ASCII values, so "KeyA" becomes 0x41
  // and "Digit7" 0x37.
  for (char c = 'A'; c <= 'Z'; ++c) t.emplace(std::string("Key") + c, static_cast<std::uint16_t>(c));
  for (char c = '0'; c <= '9'; ++c) {
    t.emplace(std::string("Digit") + c, static_cast<std::uint16_t>(c));
    // Numpad digits run from 0x60, so "Numpad7" becomes 0x67.
    t.emplace(std::string("Numpad") + c, static_cast<std::uint16_t>(0x60 + (c - '0')));
  }
  // Function keys run from 0x70: F1 is 0x70 and F12 is 0x70 + 12 - 1 = 0x7B.
  for (int i = 1; i <= 12; ++i) t.emplace("F" + std::to_string(i), static_cast<std::uint16_t>(0x70 + i - 1));
  return t;
}

}  // namespace

const KeyTable& keyTable() {
  static const KeyTable table = buildKeyTable();
  return table;
}

const std::set<std::uint16_t>& extendedKeys() {
  // 0x0D is absent, so NumpadEnter goes out without the flag, just like the main Enter.
  static const std::set<std::uint16_t> keys = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x2C,
                                               0x2D, 0x2E, 0x5B, 0x5C, 0x5D, 0x6F, 0x90, 0xA3, 0xA5};
  return keys;
}

std::optional<std::uint16_t> lookupKey(std::string_view code) {
  const auto& t = keyTable();
  // The map's transparent comparison lets find take the string_view without building a
  // std::string.
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

bool isExtendedKey(std::uint16_t vk) { return extendedKeys().contains(vk); }

}  // namespace yarvo
