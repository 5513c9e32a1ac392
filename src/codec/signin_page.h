#pragma once
// The small page a browser shows at the end of a sign-in, in the program's
// look. The program's callback and yarvo-server both answer with it, each
// with headers of its own.
#include <string>
#include <string_view>

namespace yarvo {

// title and text are escaped here. The page takes the address out of the
// address bar, so a code in it does not stay in the history; it needs only
// inline style and script.
std::string signinDocument(bool success, std::string_view title, std::string_view text);
// The page's look without the heading's colour, for other pages of the
// same sign-in (yarvo-server's own form).
std::string signinBaseStyle();

}  // namespace yarvo
