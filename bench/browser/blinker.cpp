// The host's side of the browser latency benchmark: a small block on the
// display that changes colour about every 100 ms. After each change has reached
// the X server (XSync returned) it prints the change's number, its colour
// and the wall-clock time in milliseconds, the clock the page reads too.
//
//   browser_blinker X Y SIZE COUNT
//
// Prints "ready" once its windows are up, starts changing when a line comes
// on its standard input, and prints "i rrggbb ms" for every change.
//
// A grey backdrop window covers the whole screen so that the block is the
// only thing that changes.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

double wallMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

Window plainWindow(Display* d, int x, int y, int w, int h, unsigned long rgb) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;  // TrueColor 24-bit: the pixel value is 0xRRGGBB
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, win);
  return win;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: browser_blinker X Y SIZE COUNT\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), size = std::atoi(argv[3]), count = std::atoi(argv[4]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "browser_blinker: no display\n");
    return 1;
  }
  const int scr = DefaultScreen(d);
  plainWindow(d, 0, 0, DisplayWidth(d, scr), DisplayHeight(d, scr), 0x808080);
  Window block = plainWindow(d, x, y, size, size, 0x000000);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  char go[16];
  if (!std::fgets(go, sizeof go, stdin)) return 0;

  // Strong steps between neighbours, so a JPEG's small colour errors never
  // make one look like the next.
  const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff, 0x000000};
  std::mt19937 rng(12345);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    unsigned long c = colours[i % 8];
    XSetWindowBackground(d, block, c);
    XClearWindow(d, block);
    XSync(d, False);
    std::printf("%d %06lx %.3f\n", i, c, wallMs());
    std::fflush(stdout);
    // About every 100 ms, jittered by up to half a display frame either way:
    // exactly 100 ms is six frames of a 60 Hz page, and the changes would
    // all land at one phase of its frame clock.
    next += std::chrono::microseconds(100000 + static_cast<int>(rng() % 16667) - 8333);
    std::this_thread::sleep_until(next);
  }
  XCloseDisplay(d);
  return 0;
}
