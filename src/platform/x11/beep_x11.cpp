#include <X11/Xlib.h>

#include <mutex>

#include "platform/beep.h"

namespace yarvo {

void infoBeep() {
  // A connection of its own, opened on first use: the bell is rare and must
  // not share a Display* with the capture or input threads.
  static std::mutex mu;
  static Display* d = XOpenDisplay(nullptr);
  std::lock_guard lk(mu);
  if (!d) return;
  XBell(d, 0);
  XFlush(d);
}

}  // namespace yarvo
