#pragma once
// UTF-8 inside the program, UTF-16 at the Windows boundary, by the rule of
// log/utf16.h: wide and narrow are for text (bad input becomes U+FFFD),
// wideName and narrowName for names of files and folders (bad input gives
// nothing, and the caller refuses the name). Windows-only header: included
// by *_win32.cpp files.
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::win {

std::wstring wide(std::string_view s);
std::string narrow(std::wstring_view w);
std::optional<std::wstring> wideName(std::string_view s);
std::optional<std::string> narrowName(std::wstring_view w);
// The message Windows gives for an error code, without its trailing newline.
std::string errorText(unsigned long code);

}  // namespace yarvo::win
