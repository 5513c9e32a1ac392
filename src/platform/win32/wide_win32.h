#pragma once
// UTF-8 inside the program, UTF-16 at the Windows boundary. Invalid UTF-8
// becomes U+FFFD and an unpaired surrogate becomes U+FFFD, so either way the
// result is valid text. Windows-only header: included by *_win32.cpp files.
#include <string>
#include <string_view>

namespace yarvo::win {

std::wstring wide(std::string_view s);
std::string narrow(std::wstring_view w);
// The message Windows gives for an error code, without its trailing newline.
std::string errorText(unsigned long code);

}  // namespace yarvo::win
