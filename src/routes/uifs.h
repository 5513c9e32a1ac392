#pragma once
// The web pages' file tree: file name (no folders) to content. The program
// serves the copy embedded at build time; tests hand in their own trees.
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace yarvo {

using uiFS = std::map<std::string, std::string_view, std::less<>>;

// The ui folder as it was when the program was built.
const uiFS& embeddedUI();

}  // namespace yarvo
