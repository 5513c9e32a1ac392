#pragma once
// UTF-8 inside the program, UTF-16 at the Windows boundary. Plain code on
// char16_t, so both directions are tested and fuzzed on every platform; the
// Windows files copy the units into their wchar_t strings.
//
// One rule for bad input, by what the text is for:
// - A name (a path, a folder the system reports) that is not well-formed is
//   refused: the *Name functions give nothing and the caller fails with an
//   error. Mending it would name another file, and two different bad names
//   could land on the same one.
// - Text that is only shown or matched (a title, an adapter's name, a message)
//   has each bad sequence replaced by U+FFFD, so it is always valid text.
// Bad UTF-8 is what utf8At calls a stray byte; bad UTF-16 is an unpaired
// surrogate.
#include <optional>
#include <string>
#include <string_view>

namespace yarvo {

std::optional<std::u16string> utf16Name(std::string_view s);
std::u16string utf16Text(std::string_view s);

std::optional<std::string> utf8Name(std::u16string_view w);
std::string utf8Text(std::u16string_view w);

}  // namespace yarvo
