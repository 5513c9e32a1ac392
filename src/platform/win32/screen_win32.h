#pragma once
// The Windows screens behind newScreen(). Windows-only header.
#include <memory>
#include <vector>

#include "platform/screen.h"

namespace yarvo {

// The displays in EnumDisplayMonitors order, in physical pixels (the
// process is per-monitor DPI aware through its manifest).
std::vector<Rect> win32Displays();

// GDI: works everywhere, Wine included; no change signal.
std::unique_ptr<Screen> newGdiScreen();

// DXGI desktop duplication, with GDI for any capture it cannot serve; null
// where duplication is not available at all (Wine, some remote sessions, no
// Direct3D 11).
std::unique_ptr<Screen> newDuplicationScreen();

}  // namespace yarvo
