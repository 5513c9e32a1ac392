#pragma once
// The Windows screens behind newWin32Screen(). Windows-only header.
#include <memory>
#include <vector>

#include "platform/screen.h"

namespace yarvo {

// The displays in EnumDisplayMonitors order, in physical pixels (the
// process is per-monitor DPI aware through its manifest).
std::vector<Rect> win32Displays();

// GDI: works everywhere, Wine included; no change signal.
std::unique_ptr<Screen> newGdiScreen();

}  // namespace yarvo
