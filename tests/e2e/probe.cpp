// A bare X client for the browser tests: a full-screen window of known
// colours that logs every key it receives, or (with --animate) a smaller
// window on top whose content changes all the time.
//
//   e2e_probe --keys FILE      quadrants red, green, blue, white; key names to FILE
//   e2e_probe --animate        a 480 x 320 window at (400, 240), repainted every 15 ms
//
// Prints "ready" once its window is mapped and painted.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/select.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void paintQuadrants(Display* d, Window w, GC gc, int W, int H) {
  const unsigned long colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  for (int i = 0; i < 4; ++i) {
    XSetForeground(d, gc, colours[i]);
    XFillRectangle(d, w, gc, (i % 2) * (W / 2), (i / 2) * (H / 2), W / 2, H / 2);
  }
}

void paintFrame(Display* d, Window w, GC gc, int W, int H, int n) {
  // A moving bar over a background that changes shade: every frame differs
  // across the whole window, as a video would.
  XSetForeground(d, gc, (static_cast<unsigned long>(n * 5 % 256) << 8) | 0x200000);
  XFillRectangle(d, w, gc, 0, 0, W, H);
  XSetForeground(d, gc, 0xffff00);
  XFillRectangle(d, w, gc, (n * 12) % W, 0, 40, H);
}

void waitMapped(Display* d, Window w) {
  XEvent ev;
  do XWindowEvent(d, w, StructureNotifyMask, &ev);
  while (ev.type != MapNotify);
}

}  // namespace

int main(int argc, char** argv) {
  std::string keys;
  bool animate = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--keys") && i + 1 < argc) keys = argv[++i];
    if (!std::strcmp(argv[i], "--animate")) animate = true;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "probe: cannot open display\n");
    return 1;
  }
  int scr = DefaultScreen(d);
  int W = DisplayWidth(d, scr), H = DisplayHeight(d, scr);
  int x = 0, y = 0;
  if (animate) x = 400, y = 240, W = 480, H = 320;

  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0;
  Window w = XCreateWindow(d, RootWindow(d, scr), x, y, W, H, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &a);
  XSelectInput(d, w, StructureNotifyMask | ExposureMask | KeyPressMask);
  XMapRaised(d, w);
  waitMapped(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);

  FILE* log = nullptr;
  if (!animate) {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    paintQuadrants(d, w, gc, W, H);
    if (!keys.empty()) log = std::fopen(keys.c_str(), "a");
  } else {
    paintFrame(d, w, gc, W, H, 0);
  }
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);

  int fd = ConnectionNumber(d);
  for (int n = 1;; ++n) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == Expose && !animate) paintQuadrants(d, w, gc, W, H);
      if (ev.type == KeyPress && log) {
        KeySym sym = XLookupKeysym(&ev.xkey, 0);
        const char* name = XKeysymToString(sym);
        std::fprintf(log, "%s\n", name ? name : "?");
        // The modifiers the X server says were down: a combination sent as
        // keys shows here as what the receiving program really saw.
        unsigned held = ev.xkey.state & (ControlMask | Mod1Mask | ShiftMask);
        if (held)
          std::fprintf(log, "with%s%s%s %s\n", (held & ControlMask) ? " ctrl" : "", (held & Mod1Mask) ? " alt" : "",
                       (held & ShiftMask) ? " shift" : "", name ? name : "?");
        std::fflush(log);
      }
    }
    if (animate) {
      paintFrame(d, w, gc, W, H, n);
      XFlush(d);
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{0, animate ? 15000 : 200000};
    if (select(fd + 1, &fds, nullptr, nullptr, &tv) < 0) break;
  }
  return 0;
}
