#include "platform/desktop.h"

#include "log/log.h"
#include "platform/beep.h"

namespace yarvo {

Platform desktop::platform() {
  Platform p;
  p.screen = screen.get();
  p.input = input.get();
  p.clipboard = clipboard;
  p.beep = infoBeep;
  return p;
}

desktop openDesktop(const std::string& display) {
  desktop d;
  d.screen = newScreen(display);
  if (!d.screen) {
    logLine("screen: no display; showing a blank screen");
    d.screen = newBlankScreen(kBlankWidth, kBlankHeight);
  }
  d.input = newInput(display);
  auto cb = newClipboard(display);
  if (cb.ok()) d.clipboard = cb.value;
  return d;
}

}  // namespace yarvo
