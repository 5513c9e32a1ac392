#pragma once
// Standard Base64 with padding, as the settings file holds the sealed token.
#include <string>
#include <string_view>

namespace yarvo {

std::string base64Encode(std::string_view bytes);
// False for anything but canonical padded Base64 (no blanks, no line breaks).
bool base64Decode(std::string_view text, std::string& out);

}  // namespace yarvo
