#pragma once
// UTF-8 read one code point at a time, for the code that must see
// characters rather than bytes: log escaping and received file names.
#include <cstddef>
#include <string>
#include <string_view>

namespace yarvo {

struct utf8Char {
  char32_t c = 0;
  std::size_t len = 1;  // bytes taken from the text
  bool ok = false;      // false: a byte that starts no well-formed sequence
};

// The code point at s[i] (i < s.size()). Overlong forms, surrogates, values
// beyond U+10FFFF and cut-short sequences are one stray byte each, so a
// walk always moves on and never splits a well-formed character.
utf8Char utf8At(std::string_view s, std::size_t i);

// The longest start of s of at most max bytes that ends on a character
// boundary.
std::string_view utf8Cut(std::string_view s, std::size_t max);

// Appends c (a code point up to U+10FFFF) to out in UTF-8.
void utf8Put(std::string& out, char32_t c);

}  // namespace yarvo
