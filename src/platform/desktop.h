#pragma once
// The desktop this PC shows and the devices it injects into, opened once at
// start-up with this build's backends. Without a display server the program
// still serves its UI and can view others: it then shows a blank screen,
// injects nothing and has no clipboard.
#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "platform/screen.h"

namespace yarvo {

// The blank screen's size when there is no display.
inline constexpr int kBlankWidth = 1280, kBlankHeight = 720;

struct desktop {
  std::unique_ptr<Screen> screen;   // never null
  std::unique_ptr<InputSink> input;  // null: input is dropped
  std::shared_ptr<localClipboard> clipboard;  // null: no clipboard

  // Borrows from this desktop, which must outlive every session.
  Platform platform();
};

// display as for newScreen: "" is the one this process was started on.
desktop openDesktop(const std::string& display = "");

}  // namespace yarvo
